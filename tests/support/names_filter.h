// SPDX-License-Identifier: MIT
// A seccomp allowlist as a service manager installs one, from a file of
// system call names (one a line), with every call not listed killing the
// process or failing with EPERM. Names this architecture does not have are
// left out, as a service manager does; libseccomp builds the filter, as it
// does for systemd. For the tests' outer-filter launcher and the benchmark.
//
// Every number libseccomp resolves goes to it, negative ones too, as a
// service manager passes them: on i386 the socket calls resolve to negative
// numbers, for which libseccomp allows both the direct call (socket, 359)
// and socketcall's; elsewhere a negative number names a call this
// architecture lacks, and libseccomp adds nothing for it.
#pragma once

#include <seccomp.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace test_support {

// Loads the filter into the calling thread; false if no name was usable or
// the kernel refused it.
inline bool load_names_filter(bool kill, const std::string& names_path) {
    scmp_filter_ctx filter = seccomp_init(kill ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return false;
    std::ifstream names(names_path);
    int listed = 0;
    bool built = true;
    for (std::string name; built && std::getline(names, name);) {
        const int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) continue;
        built = seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) == 0;
        ++listed;
    }
    const bool loaded = built && listed > 0 && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

}  // namespace test_support
