// SPDX-License-Identifier: MIT
// A daemon that asks the helper for "version" a few times through the
// client, then runs one request that its deadline must end, for a test that
// runs it under a tool (valgrind, gdb):
//
//   small-daemon HELPER REQUESTS
//
// before_request() runs before each "version" request, for a debugger's
// breakpoint. Exits 0 when every answer and the deadline's kill were right,
// 1 otherwise, each fault said on standard error; 2 on bad arguments.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "daemon_helper/client.h"

using namespace std::chrono_literals;

extern "C" __attribute__((noinline, used)) void before_request(long number) {
    asm volatile("" : : "r"(number) : "memory");  // kept as a call of its own
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const long requests = std::strtol(argv[2], nullptr, 10);
    int faults = 0;
    const daemon_helper::helper_command helper{argv[1], {}, {}};
    for (long i = 0; i < requests; ++i) {
        before_request(i);
        const auto result = daemon_helper::run_request(helper, {"version"}, 60s);
        if (result.ending != daemon_helper::helper_ending::exited || result.output != "1") {
            std::fprintf(stderr, "request %ld: ending %d error %d output '%s'\n", i, int(result.ending),
                         result.error, result.output.c_str());
            faults++;
        }
    }
    const auto started = daemon_helper::clock::now();
    const auto slept = daemon_helper::run_request({"/bin/sleep", {"30"}, {}}, {}, 300ms);
    const auto took = daemon_helper::clock::now() - started;
    if (slept.ending != daemon_helper::helper_ending::deadline_passed || slept.signal != SIGKILL ||
        took > 20s) {
        std::fprintf(
            stderr, "the deadline: ending %d error %d signal %d after %lld ms\n", int(slept.ending),
            slept.error, slept.signal,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        faults++;
    }
    return faults == 0 ? 0 : 1;
}
