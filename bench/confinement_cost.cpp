// SPDX-License-Identifier: MIT
// The confinement's cost where dnsmasq is not to be had (the virtual
// machines of scripts/vm): the helper and the same helper built unconfined,
// interleaved round by round in the same run, each answering
// "resolve-address" from the tests' own DNS server on 127.0.0.1:53, and
// "version" (which never confines itself) as the run's own measure of noise.
// Prints the median wall time per request and the ratio confined ÷
// unconfined. Run it only where 127.0.0.1:53 is the run's own: in the
// guest, or inside scripts/sandbox.
//
//   bench-confinement-cost HELPER UNCONFINED_HELPER [ROUNDS [REQUESTS]]
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon_helper/client.h"
#include "test_dns_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The median per-request wall time of `requests` requests, in µs, each
// checked; `failures` counts the wrong answers.
double one_round(const std::string& helper, const std::vector<std::string>& tokens, const std::string& answer,
                 int requests, int& failures) {
    const daemon_helper::helper_command command{helper, {}, {}};
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
        const auto started = clock_type::now();
        const auto result = daemon_helper::run_request(command, tokens, std::chrono::seconds(60));
        times.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - started).count());
        failures += result.ending != daemon_helper::helper_ending::exited || result.exit_status != 0 ||
                    result.output != answer;
    }
    return median(times);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-confinement-cost HELPER UNCONFINED_HELPER [ROUNDS [REQUESTS]]\n");
        return 64;
    }
    const std::string confined = argv[1], unconfined = argv[2];
    const int rounds = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 7;
    const int requests = argc > 4 ? static_cast<int>(std::strtol(argv[4], nullptr, 10)) : 50;
    if (rounds < 1 || requests < 1) {
        std::fprintf(stderr, "ROUNDS and REQUESTS are counts of at least 1\n");
        return 64;
    }
    test_support::test_dns_server server(test_support::dns_behaviour::answer, {"cost", "example"});
    if (!server.running()) {
        std::fprintf(stderr, "no DNS server on 127.0.0.1:53\n");
        return 1;
    }
    struct case_ {
        const char* name;
        std::vector<std::string> tokens;
        const char* answer;
    };
    const case_ cases[] = {{"version", {"version"}, "1"},
                           {"resolve-address 192.0.2.1", {"resolve-address", "192.0.2.1"}, "cost.example"}};
    int failures = 0;
    std::printf("%-26s %14s %14s %10s\n", "request", "confined µs", "unconfined µs", "ratio");
    for (const case_& c : cases) {
        std::vector<double> with, without;
        for (int round = 0; round < rounds; ++round) {
            // Each first in every other round: neither gains by the order.
            if (round % 2 == 0) {
                with.push_back(one_round(confined, c.tokens, c.answer, requests, failures));
                without.push_back(one_round(unconfined, c.tokens, c.answer, requests, failures));
            } else {
                without.push_back(one_round(unconfined, c.tokens, c.answer, requests, failures));
                with.push_back(one_round(confined, c.tokens, c.answer, requests, failures));
            }
        }
        const double a = median(with), b = median(without);
        std::printf("%-26s %14.0f %14.0f %10.3f\n", c.name, a, b, a / b);
    }
    std::printf("%d rounds of %d requests each; %d wrong answers\n", rounds, requests, failures);
    return failures == 0 ? 0 : 1;
}
