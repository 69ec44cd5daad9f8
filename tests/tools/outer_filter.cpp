// SPDX-License-Identifier: MIT
// Test tool: runs a program under a seccomp allowlist as a service manager
// installs one, from a file of system call names (one a line), with every
// call not listed killing the process or failing with EPERM.
//
//   outer-filter kill|eperm NAMES-FILE PROGRAM [ARG...]
//
// Names this architecture does not have are left out, as a service manager
// does. libseccomp builds the filter, as it does for systemd.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "kill") != 0 && std::strcmp(argv[1], "eperm") != 0)) {
        std::fprintf(stderr, "usage: outer-filter kill|eperm NAMES-FILE PROGRAM [ARG...]\n");
        return 64;
    }
    const bool kill = std::strcmp(argv[1], "kill") == 0;
    scmp_filter_ctx filter = seccomp_init(kill ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return 70;
    std::ifstream names(argv[2]);
    int listed = 0;
    for (std::string name; std::getline(names, name);) {
        const int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR || number < 0) continue;
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) != 0) return 70;
        ++listed;
    }
    if (listed == 0 || seccomp_load(filter) != 0) {
        std::fprintf(stderr, "outer-filter: no filter from %s\n", argv[2]);
        return 70;
    }
    seccomp_release(filter);
    execv(argv[3], argv + 3);
    std::fprintf(stderr, "outer-filter: exec %s: %s\n", argv[3], std::strerror(errno));
    return 71;
}
