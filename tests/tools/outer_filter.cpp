// SPDX-License-Identifier: MIT
// Test tool: runs a program under a seccomp allowlist as a service manager
// installs one (see names_filter.h), from a file of system call names.
//
//   outer-filter kill|eperm NAMES-FILE PROGRAM [ARG...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "names_filter.h"

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "kill") != 0 && std::strcmp(argv[1], "eperm") != 0)) {
        std::fprintf(stderr, "usage: outer-filter kill|eperm NAMES-FILE PROGRAM [ARG...]\n");
        return 64;
    }
    if (!test_support::load_names_filter(std::strcmp(argv[1], "kill") == 0, argv[2])) {
        std::fprintf(stderr, "outer-filter: no filter from %s\n", argv[2]);
        return 70;
    }
    execv(argv[3], argv + 3);
    std::fprintf(stderr, "outer-filter: exec %s: %s\n", argv[3], std::strerror(errno));
    return 71;
}
