// SPDX-License-Identifier: MIT
// Requests driven from one thread by an event loop, never blocking it: a
// plain epoll loop, and sd-event, the loop of Linux system daemons. Each
// drives 64 requests at once, each with its own deadline: answered ones,
// failing ones, and ones killed at their deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_helper/client.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using daemon_helper::clock;
using daemon_helper::helper_ending;
using daemon_helper::helper_request;

// Two tests drive the same batch of 64 helper requests, first through a hand-written epoll loop,
// then through sd-event. A batch derives each request and its expected result from an index. Each
// loop watches the request descriptors, calls advance() when one is readable or its deadline has
// come, and once finished() holds stores take_result() under that same index. The batch then
// compares results and open descriptors, so a test has to release its loop before calling check(),
// which also destroys the requests.
struct expected_request {
    daemon_helper::helper_command command;
    std::vector<std::string> tokens;
    std::chrono::milliseconds timeout;
    helper_ending ending;
    int exit_status;
    std::string output;
};

// Request i of a batch: answered, refused, failing, or killed at a deadline
// that differs from request to request.
expected_request request_number(int i) {
    const auto helper = test_support::helper_command();
    switch (i % 4) {
        case 0:
            return {helper, {"version"}, 20s, helper_ending::exited, 0, "1"};
        case 1:
            return {helper, {"no-such-command"}, 20s, helper_ending::exited, 1, ""};
        case 2:
            return {helper, {"resolve-address", "not-an-address"}, 20s, helper_ending::exited, 2, ""};
        default:
            // The sleep of 30 s outlasts its timeout, so the deadline ends it: i = 3 gets 100 + 30
            // = 130 ms, i = 63 gets 730 ms.
            return {{"/bin/sleep", {"30"}, {}},     {}, std::chrono::milliseconds(100 + 10 * i),
                    helper_ending::deadline_passed, -1, ""};
    }
}

struct batch {
    static constexpr int size = 64;
    std::vector<expected_request> expected;
    std::vector<std::unique_ptr<helper_request>> requests;
    std::vector<daemon_helper::helper_result> results;
    // Default member initialisers run before the constructor body, so this baseline is counted
    // before a request has opened anything.
    int descriptors_before = test_support::open_descriptors();

    batch() {
        for (int i = 0; i < size; ++i) {
            expected.push_back(request_number(i));
            daemon_helper::request_options options;
            options.timeout = expected.back().timeout;
            requests.push_back(std::make_unique<helper_request>(
                expected.back().command, daemon_helper::request_input(expected.back().tokens), options));
        }
        // Sized up front because requests finish in an order of their own and the loops store each
        // result by index.
        results.resize(size);
    }

    void check() {
        for (int i = 0; i < size; ++i) {
            SCOPED_TRACE("request " + std::to_string(i));
            const auto& want = expected[size_t(i)];
            const auto& got = results[size_t(i)];
            EXPECT_EQ(got.ending, want.ending);
            EXPECT_EQ(got.exit_status, want.exit_status);
            EXPECT_EQ(got.output, want.output);
        }
        // Destroying the requests first makes them give up what they hold; descriptors of live
        // requests would otherwise spoil the count below.
        requests.clear();
        EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    }
};

TEST(event_loop, epoll_drives_sixty_four_requests_from_one_thread) {
    batch b;
    const int loop = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(loop, 0);
    int running = 0;
    for (int i = 0; i < batch::size; ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        // The index travels with the event, so a ready event leads straight back to its request
        // without a search by descriptor.
        event.data.u32 = static_cast<uint32_t>(i);
        ASSERT_EQ(epoll_ctl(loop, EPOLL_CTL_ADD, b.requests[size_t(i)]->descriptor(), &event), 0);
        running++;
    }
    const auto deadline = clock::now() + 30s;
    while (running > 0 && clock::now() < deadline) {
        // -1 stands for "none found yet" and makes epoll_wait() wait without a limit. With 130 ms
        // and 170 ms left on two requests, the loop below settles on 130.
        int timeout = -1;  // the nearest deadline of a running request
        for (const auto& request : b.requests) {
            if (request->finished() || request->timeout_ms() < 0) continue;
            timeout = timeout < 0 ? request->timeout_ms() : std::min(timeout, request->timeout_ms());
        }
        epoll_event ready[batch::size];
        const int count = epoll_wait(loop, ready, batch::size, timeout);
        std::vector<bool> due(batch::size, false);
        // A wait that timed out returns 0 and a failed one -1; both leave every flag false, and
        // requests are then picked by deadline alone.
        for (int k = 0; k < count; ++k) due[ready[k].data.u32] = true;
        for (int i = 0; i < batch::size; ++i) {
            helper_request& request = *b.requests[size_t(i)];
            // A request moves on when its descriptor is readable or its remaining time is 0.
            // Finished ones are passed over, as their result has been taken already.
            if (request.finished() || (!due[size_t(i)] && request.timeout_ms() != 0)) continue;
            const auto before = clock::now();
            request.advance();
            // One thread serves all 64 requests, so a single advance() that waited would hold up
            // the others.
            EXPECT_LT(clock::now() - before, 100ms) << "advance() blocked";
            if (request.finished()) {
                // The registration is level-triggered: a descriptor left in the set while still
                // readable would wake every later wait at once.
                epoll_ctl(loop, EPOLL_CTL_DEL, request.descriptor(), nullptr);
                b.results[size_t(i)] = request.take_result();
                running--;
            }
        }
    }
    // The epoll descriptor was opened after the batch took its baseline, so it has to be closed
    // before check() counts again.
    close(loop);
    EXPECT_EQ(running, 0);
    b.check();
}

// sd-event: one I/O source on the request's descriptor and one timer at its
// deadline (re-armed as the deadline moves), both dropped when it finishes.
struct sd_event_request {
    batch* owner;
    int index;
    sd_event_source* io = nullptr;
    sd_event_source* timer = nullptr;
    // Points at one counter in the test, shared by all the requests; the callback that brings it
    // to 0 ends the loop.
    int* running;
};

// Both callbacks come through here, so input and deadline take the same path: advance once, then
// either drop both sources and store the result, or set the timer for the deadline as it now
// stands.
void advance_in_loop(sd_event_request& r) {
    helper_request& request = *r.owner->requests[size_t(r.index)];
    request.advance();
    if (request.finished()) {
        // sd_event_source_disable_unref() returns null, so the fields are cleared here and the
        // cleanup at the end of the test can't release a source twice.
        r.io = sd_event_source_disable_unref(r.io);
        r.timer = sd_event_source_disable_unref(r.timer);
        r.owner->results[size_t(r.index)] = request.take_result();
        --*r.running;
        return;
    }
    const int timeout = request.timeout_ms();
    if (timeout < 0) {
        sd_event_source_set_enabled(r.timer, SD_EVENT_OFF);
    } else {
        // Rounded up so that the timer can't fire before the deadline: 1000.5 µs becomes 1001,
        // where truncation would wake the loop with time still left. The count is used as
        // CLOCK_MONOTONIC time, so daemon_helper::clock must share its epoch.
        const auto at = std::chrono::ceil<std::chrono::microseconds>(request.deadline().time_since_epoch());
        sd_event_source_set_time(r.timer, static_cast<uint64_t>(at.count()));
        // A one-shot source switches itself off when it fires, so a new time alone would not arm
        // it again.
        sd_event_source_set_enabled(r.timer, SD_EVENT_ONESHOT);
    }
}

TEST(event_loop, sd_event_drives_sixty_four_requests_from_one_thread) {
    batch b;
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_new(&loop), 0);
    int running = batch::size;
    // Sized once and not grown afterwards: sd-event keeps the address of each element as callback
    // data.
    std::vector<sd_event_request> sources(batch::size);
    for (int i = 0; i < batch::size; ++i) {
        sd_event_request& r = sources[size_t(i)];
        r = {&b, i, nullptr, nullptr, &running};
        const auto on_io = [](sd_event_source* source, int, uint32_t, void* data) {
            auto& request = *static_cast<sd_event_request*>(data);
            // Fetched before advancing, because advance_in_loop() may give up the test's reference
            // to this very source.
            sd_event* event = sd_event_source_get_event(source);
            advance_in_loop(request);
            if (*request.running == 0) sd_event_exit(event, 0);
            return 0;
        };
        const auto on_time = [](sd_event_source* source, uint64_t, void* data) {
            auto& request = *static_cast<sd_event_request*>(data);
            sd_event* event = sd_event_source_get_event(source);
            advance_in_loop(request);
            if (*request.running == 0) sd_event_exit(event, 0);
            return 0;
        };
        ASSERT_GE(sd_event_add_io(loop, &r.io, b.requests[size_t(i)]->descriptor(), EPOLLIN, on_io, &r), 0);
        const auto at = std::chrono::ceil<std::chrono::microseconds>(
            b.requests[size_t(i)]->deadline().time_since_epoch());
        // Accuracy 0 selects sd-event's default, so a timer may fire somewhat after its time but
        // not before it.
        ASSERT_GE(sd_event_add_time(loop, &r.timer, CLOCK_MONOTONIC, static_cast<uint64_t>(at.count()), 0,
                                    on_time, &r),
                  0);
    }
    // A guard against a loop that never ends: 30 s, far past every deadline.
    sd_event_source* guard = nullptr;
    uint64_t now_usec = 0;
    sd_event_now(loop, CLOCK_MONOTONIC, &now_usec);
    sd_event_add_time(
        loop, &guard, CLOCK_MONOTONIC, now_usec + 30'000'000, 0,
        [](sd_event_source* source, uint64_t, void*) {
            return sd_event_exit(sd_event_source_get_event(source), 1);
        },
        nullptr);
    // sd_event_loop() returns the code given to sd_event_exit(): 0 from the last request to
    // finish, 1 from the guard.
    EXPECT_EQ(sd_event_loop(loop), 0) << "the loop ran into its guard";
    sd_event_source_disable_unref(guard);
    // Finished requests have null here, which is accepted; sources remain just for requests cut
    // off by the guard. Each source holds a reference to the loop, so a leftover would keep the
    // loop and its descriptors open past the unref below.
    for (auto& r : sources) {
        sd_event_source_disable_unref(r.io);
        sd_event_source_disable_unref(r.timer);
    }
    sd_event_unref(loop);
    EXPECT_EQ(running, 0);
    b.check();
}

}  // namespace
