// Test tool: runs a program with its standard output replaced, to show how
// the helper reports an answer that cannot be written.
//
//   with-stdout full|closed|broken-pipe|broken-pipe-sigpipe PROGRAM [ARG...]
//
//   full                 /dev/full (every write fails with ENOSPC)
//   closed               no descriptor 1 at all (EBADF)
//   broken-pipe          a pipe whose reader is gone, SIGPIPE ignored (EPIPE)
//   broken-pipe-sigpipe  the same with SIGPIPE at its default (killed by it)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: with-stdout MODE PROGRAM [ARG...]\n");
        return 64;
    }
    const char* mode = argv[1];
    if (std::strcmp(mode, "full") == 0) {
        const int fd = open("/dev/full", O_WRONLY);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 70;
        close(fd);
    } else if (std::strcmp(mode, "closed") == 0) {
        close(STDOUT_FILENO);
    } else if (std::strncmp(mode, "broken-pipe", 11) == 0) {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) return 70;
        close(fds[0]);
        close(fds[1]);
        // An ignored SIGPIPE survives exec; a default one stays default.
        signal(SIGPIPE, std::strcmp(mode, "broken-pipe") == 0 ? SIG_IGN : SIG_DFL);
    } else {
        std::fprintf(stderr, "with-stdout: unknown mode %s\n", mode);
        return 64;
    }
    execv(argv[2], argv + 2);
    return 127;
}
