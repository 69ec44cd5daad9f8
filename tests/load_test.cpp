// SPDX-License-Identifier: MIT
// Load through the client: 10,000 requests, 64 at a time, "version" and
// "resolve-address" mixed, against the sandbox's DNS server. It asserts
// correctness only; the rate it prints is for reading, not for passing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace {

// One row of the request mix. A worker compares both status and output exactly, so a refusal that
// also prints something counts as wrong.
struct expected_answer {
    std::vector<std::string> tokens;
    int status;
    std::string output;
};

TEST(load, ten_thousand_requests_sixty_four_at_a_time_lose_nothing) {
    REQUIRE_SANDBOX();
    if (test_support::helper_is_wrapped())
        GTEST_SKIP() << "load is measured on the helper as built, not wrapped";
    test_support::dns_server dns;
    ASSERT_TRUE(dns.running());

    // Request i takes row i % 5, so 10,000 requests ask each row 2,000 times and answers, missing
    // names and refusals run side by side.
    const expected_answer mix[] = {
        {{"version"}, 0, "1"},
        {{"resolve-address", "192.0.2.1"}, 0, "alpha.example"},
        {{"resolve-address", "2001:db8::1"}, 0, "charlie.example"},
        {{"resolve-address", "192.0.2.99"}, 3, ""},
        {{"resolve-address", "not-an-address"}, 2, ""},
    };
    constexpr int requests = 10000, threads = 64;
    // Counted once the DNS server is up and before the first request, so a pipe end left open by
    // even one request shows as a difference at the end.
    const int descriptors_before = test_support::open_descriptors();
    std::atomic<int> next{0}, wrong{0};
    const auto command = test_support::helper_command();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // The atomic increment gives each number below 10,000 to exactly one thread. Each
            // thread stops at its first number past the end, so next finishes at 10,064.
            for (int i; (i = next++) < requests;) {
                const expected_answer& want = mix[static_cast<size_t>(i) % std::size(mix)];
                const auto got =
                    daemon_helper::run_request(command, want.tokens, test_support::request_timeout());
                if (got.ending != daemon_helper::helper_ending::exited || got.exit_status != want.status ||
                    got.output != want.output) {
                    wrong++;
                }
            }
        });
    }
    // The workers hold references to this function's locals, and the counts below are final only
    // after the last join.
    for (std::thread& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("load: %d requests, %d at a time, in %.2f s: %.0f requests/s, %d failures\n", requests,
                threads, seconds, requests / seconds, wrong.load());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    EXPECT_EQ(test_support::zombie_children(), 0);
}

}  // namespace
