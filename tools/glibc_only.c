// Runs a program where the system's library folder holds glibc's files only: in a mount
// namespace of its own, a tmpfs covers LIBRARY_DIR and the files named in KEEP (":"-separated)
// are bound back into it. The program gets this program's arguments and environment as they
// are, its name (argv[0]) included, and its process id, so a test cannot tell it from the
// program started directly, except that libcurl, OpenSSL, nghttp2 and libstdc++ are not there.
// tools/portable.sh builds it, with PROGRAM, LIBRARY_DIR and KEEP set, for the suite of the
// portable build. Needs root (a mount namespace).
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#if !defined(PROGRAM) || !defined(LIBRARY_DIR) || !defined(KEEP)
#error "build with -DPROGRAM=... -DLIBRARY_DIR=... -DKEEP=..."
#endif

enum { kMaxKept = 128 };

static void fail(const char* what, const char* path) {
    fprintf(stderr, "glibc_only: %s %s: ", what, path);
    perror(NULL);
    exit(127);
}

int main(int argc, char** argv, char** envp) {
    (void)argc;
    static const char dir[] = LIBRARY_DIR;
    static char keep[] = KEEP;
    int kept[kMaxKept];
    const char* names[kMaxKept];
    int count = 0;
    char path[4096];
    if (unshare(CLONE_NEWNS) != 0)
        fail("unshare", "(mount namespace)");
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0)
        fail("mount --make-rprivate", "/");
    // Opened in the new namespace (a bind mount takes its source from there) before the tmpfs
    // hides them; a name that this system lacks is left out.
    char* rest = keep;
    for (char* name; (name = strtok_r(rest, ":", &rest)) != NULL && count < kMaxKept;) {
        snprintf(path, sizeof path, "%s/%s", dir, name);
        int fd = open(path, O_PATH | O_CLOEXEC);
        if (fd < 0)
            continue;
        kept[count] = fd;
        names[count] = name;
        ++count;
    }
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
        fail("mount tmpfs on", dir);
    for (int i = 0; i < count; ++i) {
        char source[64];
        snprintf(path, sizeof path, "%s/%s", dir, names[i]);
        snprintf(source, sizeof source, "/proc/self/fd/%d", kept[i]);
        int target = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (target < 0)
            fail("create", path);
        close(target);
        if (mount(source, path, NULL, MS_BIND, NULL) != 0)
            fail("mount --bind", path);
        close(kept[i]);
    }
    execve(PROGRAM, argv, envp);
    fail("execve", PROGRAM);
    return 127;
}
