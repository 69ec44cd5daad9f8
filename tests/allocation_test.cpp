// SPDX-License-Identifier: MIT
// A failed allocation inside the client, while a request runs: the request
// ends as client_failed, its helper killed and reaped, with nothing already
// read lost. This program replaces operator new for itself alone, so that
// the allocations fail for real where the client makes them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "daemon_helper/client.h"
#include "support/harness.h"

namespace {

// While set, operator new fails as it does when memory is exhausted: a real
// allocation failure inside the client, wherever it allocates.
std::atomic<bool> allocations_fail{false};

void* allocate(std::size_t size) {
    if (allocations_fail.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    void* memory = allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t& /*tag*/) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t& /*tag*/) noexcept { std::free(memory); }

namespace {

using namespace std::chrono_literals;
using daemon_helper::clock;
using daemon_helper::helper_command;
using daemon_helper::helper_ending;

bool is_reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

helper_command system_program(std::string path, std::vector<std::string> arguments = {}) {
    return helper_command{std::move(path), std::move(arguments), {}};
}

// Drives a request with poll() and advance() while `failing` says so of the
// allocations; the result once it has finished.
daemon_helper::helper_result drive(daemon_helper::helper_request& request, bool failing) {
    allocations_fail = failing;
    while (!request.finished()) {
        pollfd ready{request.descriptor(), POLLIN, 0};
        poll(&ready, 1, request.timeout_ms());
        request.advance();
    }
    allocations_fail = false;
    return request.take_result();
}

TEST(client, a_failed_allocation_ends_the_request_as_client_failed) {
    const int descriptors_before = test_support::open_descriptors();
    {  // while output is read: the bytes read before stay, the helper is killed and reaped
        daemon_helper::helper_request request(
            system_program("/bin/sh", {"-c", "printf first; sleep 0.3; exec yes"}), "", {});
        pollfd ready{request.descriptor(), POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        request.advance();  // "first" has come; the flood comes later
        const auto result = drive(request, true);
        EXPECT_EQ(result.ending, helper_ending::client_failed);
        EXPECT_EQ(result.error, ENOMEM);
        EXPECT_EQ(result.signal, SIGKILL);
        // What was read stays, in order: "first", then the flood's first bytes.
        ASSERT_GE(result.output.size(), 5u);
        EXPECT_EQ(result.output.substr(0, 5), "first");
        EXPECT_EQ(result.output.find_first_not_of("y\n", 5), std::string::npos);
        EXPECT_LT(result.output.size(), std::size_t{64} * 1024) << "read on after the failure";
        EXPECT_TRUE(is_reaped(request.pid()));
    }
    {  // input queued for a pipe, to a helper that would never end by itself
        const std::string input(1000, 'x');
        daemon_helper::helper_process process(system_program("/bin/sleep", {"30"}));
        allocations_fail = true;
        const bool written = process.write_input(input, clock::now() + 10s);
        allocations_fail = false;
        EXPECT_FALSE(written);
        const auto started = clock::now();
        const auto result = process.finish(clock::now() + 10s);
        EXPECT_EQ(result.ending, helper_ending::client_failed);
        EXPECT_EQ(result.error, ENOMEM);
        EXPECT_EQ(result.signal, SIGKILL);
        EXPECT_LT(clock::now() - started, 5s) << "not killed at the failure";
        EXPECT_TRUE(is_reaped(process.pid()));
        EXPECT_EQ(test_support::open_descriptors(), descriptors_before + 1)
            << "more than its epoll set once finished";
    }
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
}

}  // namespace
