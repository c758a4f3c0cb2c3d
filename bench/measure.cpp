// Runs one command and reports what it cost: wall time from just before the start to just after
// the end, CPU time and peak resident memory of the command and every descendant it waited for.
//
//   bench_measure [-l LOG] -- PROGRAM [ARGUMENTS...]
//
// The command's standard output and error go to LOG (default /dev/null), its standard input is
// /dev/null. Prints one line: "WALL_S USER_S SYS_S MAXRSS_KIB EXIT_STATUS" (-SIGNAL when killed).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double seconds(const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

double now() {
    timespec value{};
    ::clock_gettime(CLOCK_MONOTONIC, &value);
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    std::string log = "/dev/null";
    int first = 1;
    while (first < argc && std::strcmp(argv[first], "--") != 0) {
        if (std::strcmp(argv[first], "-l") == 0 && first + 1 < argc) {
            log = argv[first + 1];
            first += 2;
        } else {
            std::fprintf(stderr, "usage: bench_measure [-l LOG] -- PROGRAM [ARGUMENTS...]\n");
            return 2;
        }
    }
    if (first + 1 >= argc) {
        std::fprintf(stderr, "usage: bench_measure [-l LOG] -- PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    char** command = argv + first + 1;

    double start = now();
    pid_t child = ::fork();
    if (child == 0) {
        int input = ::open("/dev/null", O_RDONLY);
        int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (input < 0 || output < 0)
            _exit(127);
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::execvp(command[0], command);
        _exit(127);
    }
    if (child < 0) {
        std::perror("bench_measure: fork");
        return 1;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("bench_measure: wait4");
            return 1;
        }
    }
    double wall = now() - start;
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    std::printf("%.6f %.6f %.6f %ld %d\n", wall, seconds(usage.ru_utime), seconds(usage.ru_stime),
                usage.ru_maxrss, result);
    return 0;
}
