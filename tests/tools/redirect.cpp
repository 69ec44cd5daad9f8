// SPDX-License-Identifier: MIT
// Test tool: runs a program with one of its standard streams replaced, to
// show how the helper meets streams that cannot be read or written.
//
//   redirect MODE PROGRAM [ARG...]
//
//   stdout-full                 /dev/full: every write fails with ENOSPC
//   stdout-closed               no descriptor 1 at all: EBADF
//   stdout-broken-pipe          a pipe whose reader is gone, SIGPIPE ignored: EPIPE
//   stdout-broken-pipe-sigpipe  the same with SIGPIPE at its default: killed by it
//   stdin-closed                no descriptor 0 at all
//   stdin-directory             a directory: every read fails with EISDIR
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool open_onto(const char* path, int flags, int target) {
    const int fd = open(path, flags);
    if (fd < 0 || dup2(fd, target) < 0) return false;
    if (fd != target) close(fd);
    return true;
}

bool broken_pipe_onto_stdout(bool sigpipe_ignored) {
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) return false;
    close(fds[0]);
    close(fds[1]);
    // An ignored SIGPIPE survives exec; a default one stays default.
    signal(SIGPIPE, sigpipe_ignored ? SIG_IGN : SIG_DFL);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: redirect MODE PROGRAM [ARG...]\n");
        return 64;
    }
    const char* mode = argv[1];
    bool done;
    if (std::strcmp(mode, "stdout-full") == 0) {
        done = open_onto("/dev/full", O_WRONLY, STDOUT_FILENO);
    } else if (std::strcmp(mode, "stdout-closed") == 0) {
        done = close(STDOUT_FILENO) == 0;
    } else if (std::strcmp(mode, "stdout-broken-pipe") == 0) {
        done = broken_pipe_onto_stdout(true);
    } else if (std::strcmp(mode, "stdout-broken-pipe-sigpipe") == 0) {
        done = broken_pipe_onto_stdout(false);
    } else if (std::strcmp(mode, "stdin-closed") == 0) {
        done = close(STDIN_FILENO) == 0;
    } else if (std::strcmp(mode, "stdin-directory") == 0) {
        done = open_onto("/", O_RDONLY | O_DIRECTORY, STDIN_FILENO);
    } else {
        std::fprintf(stderr, "redirect: unknown mode %s\n", mode);
        return 64;
    }
    if (!done) return 70;
    execv(argv[2], argv + 2);
    return 127;
}
