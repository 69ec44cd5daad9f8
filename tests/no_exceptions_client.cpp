// SPDX-License-Identifier: MIT
// A daemon built with -fno-exceptions, as the helper itself is, using the
// C++ layer: it must compile, and each kind of request must run.
//
//   no-exceptions-client HELPER_PATH
#include <cstdio>
#include <string>

#include "daemon_helper/client.h"

#if defined(__cpp_exceptions)
#error "built with exceptions: this program checks the header without them"
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: no-exceptions-client HELPER_PATH\n");
        return 64;
    }
    using namespace std::chrono_literals;
    const daemon_helper::helper_command helper{argv[1], {}, {}};
    int failures = 0;
    const auto check = [&failures](bool passed, const char* what) {
        if (!passed) {
            std::fprintf(stderr, "no-exceptions-client: failed: %s\n", what);
            failures++;
        }
    };

    const auto blocking = daemon_helper::run_request(helper, {"version"}, 10s);
    check(blocking.ending == daemon_helper::helper_ending::exited && blocking.output == "1", "run_request");

    daemon_helper::helper_request request(helper, daemon_helper::request_input({"version"}));
    const auto ran = daemon_helper::run_to_end(request);
    check(ran.exit_status == static_cast<int>(daemon_helper::helper_status::ok) && ran.output == "1",
          "helper_request");

    daemon_helper::helper_process process(helper);
    check(process.write_input(std::string("version\0", 8), daemon_helper::clock::now() + 10s), "write_input");
    process.close_input();
    check(process.finish(daemon_helper::clock::now() + 10s).output == "1", "helper_process");

    // A program in the helper's place: no lookup leaves this process.
    const daemon_helper::helper_command answering{"/bin/sh", {"-c", "printf name.example"}, {}};
    const auto lookup = daemon_helper::resolve_address("192.0.2.1", {}, answering);
    check(lookup.ending == daemon_helper::lookup_ending::answered && lookup.name == "name.example",
          "resolve_address");

    std::printf("no-exceptions-client: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
