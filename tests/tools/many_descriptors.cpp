// SPDX-License-Identifier: MIT
// A daemon holding 10,000 descriptors that asks the helper for "version" a
// few times through the client, for a test to watch from outside:
//
//   many-descriptors HELPER REQUESTS [untraceable]
//
// With "untraceable" it first makes itself a process that its children may
// not trace: not dumpable, and without CAP_SYS_PTRACE where it runs as root.
// Exits 0 when every answer was right, 1 otherwise, 2 when it could not set
// itself up.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const long requests = std::strtol(argv[2], nullptr, 10);
    if (!hold_ten_thousand_descriptors()) return 2;
    if (argc > 3 && std::strcmp(argv[3], "untraceable") == 0 && !give_up_tracing()) return 2;
    const daemon_helper::helper_command helper{argv[1], {}, {}};
    for (long i = 0; i < requests; ++i) {
        const auto result = daemon_helper::run_request(helper, {"version"}, std::chrono::seconds(20));
        if (result.ending != daemon_helper::helper_ending::exited || result.output != "1") return 1;
    }
    return 0;
}
