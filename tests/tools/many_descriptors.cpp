// SPDX-License-Identifier: MIT
// A daemon holding 10,000 descriptors that asks the helper for "version" a
// few times through the client, for a test to watch from outside:
//
//   many-descriptors HELPER REQUESTS [untraceable|allowing-filter|killing-filter]
//
// With "untraceable" it first makes itself a process that its children may
// not trace: not dumpable, and without CAP_SYS_PTRACE where it runs as root.
// With "allowing-filter" it runs under a seccomp filter that allows every
// call, with "killing-filter" under one that kills the process at
// pidfd_getfd, as a service manager's does, with core dumps allowed (into
// a folder of its own, removed at the end): a child killed there must dump
// no core of the daemon's memory.
// Exits 0 when every answer was right, 1 otherwise, 2 when it could not set
// itself up.
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "daemon_helper/client.h"

namespace {

bool hold_ten_thousand_descriptors() {
    const rlimit limit{10200, 10200};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    for (int i = 0; i < 10000; ++i) {
        if (dup(STDIN_FILENO) < 0) return false;
    }
    return true;
}

bool give_up_tracing() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    if (syscall(SYS_capget, &header, capabilities) != 0) return false;
    for (auto& set : {&__user_cap_data_struct::effective, &__user_cap_data_struct::permitted})
        capabilities[CAP_SYS_PTRACE / 32].*set &= ~(1U << (CAP_SYS_PTRACE % 32));
    return syscall(SYS_capset, &header, capabilities) == 0 && prctl(PR_SET_DUMPABLE, 0) == 0;
}

bool enter_filter(bool killing) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_getfd, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, killing ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const long requests = std::strtol(argv[2], nullptr, 10);
    if (!hold_ten_thousand_descriptors()) return 2;
    const char* mode = argc > 3 ? argv[3] : "";
    if (std::strcmp(mode, "untraceable") == 0 && !give_up_tracing()) return 2;
    const bool killing = std::strcmp(mode, "killing-filter") == 0;
    char folder[] = "/tmp/many-descriptors-XXXXXX";
    if (killing) {
        const rlimit cores{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &cores) != 0 || mkdtemp(folder) == nullptr || chdir(folder) != 0) return 2;
    }
    if (std::strstr(mode, "-filter") != nullptr && !enter_filter(killing)) return 2;
    const daemon_helper::helper_command helper{argv[1], {}, {}};
    bool right = true;
    for (long i = 0; i < requests && right; ++i) {
        const auto result = daemon_helper::run_request(helper, {"version"}, std::chrono::seconds(20));
        right = result.ending == daemon_helper::helper_ending::exited && result.output == "1";
    }
    if (killing) {
        unlink("core");
        right = rmdir(folder) == 0 && right;  // fails where anything else was dumped
    }
    return right ? 0 : 1;
}
