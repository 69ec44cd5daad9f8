// SPDX-License-Identifier: MIT
// Starts a program and reports its peak resident memory on standard error,
// as a last line "peak-rss-kib N", then exits with the program's status.
//
// A child started with posix_spawn runs in its parent's memory
// until it execs, and the kernel counts that memory in the child's peak
// (wait4's ru_maxrss). A benchmark with threads and buffers would inflate
// every figure; this small static parent adds only its own few pages.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    pid_t pid;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 127;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return 70;
    std::fprintf(stderr, "peak-rss-kib %ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
