// dravelAgent entry: command line, dispatch of the one-shot actions, and the watch mode.
int main() {
    return 0;
}
