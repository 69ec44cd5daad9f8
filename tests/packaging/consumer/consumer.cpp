// SPDX-License-Identifier: MIT
// Asks the installed helper (or the helper given as its argument) for its
// version, through the installed client.
#include <daemon_helper/client.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    daemon_helper::helper_command helper = daemon_helper::installed_helper();
    if (argc > 1) helper.program = argv[1];
    const auto result = daemon_helper::run_request(helper, {"version"}, std::chrono::seconds(10));
    if (result.ending != daemon_helper::helper_ending::exited || result.exit_status != 0) {
        std::fprintf(stderr, "consumer: %s did not answer (status %d, error %d)\n", helper.program.c_str(),
                     result.exit_status, result.error);
        return 1;
    }
    std::printf("%s answers version %s\n", helper.program.c_str(), result.output.c_str());
    return 0;
}
