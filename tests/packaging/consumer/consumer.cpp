// SPDX-License-Identifier: MIT
// Asks the installed helper for its version, through the installed client.
#include <daemon_helper/client.h>

#include <chrono>
#include <cstdio>

int main() {
    const auto result =
        daemon_helper::run_request(daemon_helper::installed_helper(), {"version"}, std::chrono::seconds(10));
    if (result.ending != daemon_helper::helper_ending::exited || result.exit_status != 0) {
        std::fprintf(stderr, "consumer: %s did not answer (status %d, error %d)\n",
                     daemon_helper::installed_helper_path(), result.exit_status, result.error);
        return 1;
    }
    std::printf("%s answers version %s\n", daemon_helper::installed_helper_path(), result.output.c_str());
    return 0;
}
