// SPDX-License-Identifier: MIT
// What every test of the helper shares: how to start the helper under test,
// how to run one raw request through the client, and the DNS sandbox.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_helper/client.h"

namespace test_support {

using namespace std::chrono_literals;

// The helper under test: $DAEMON_HELPER_BINARY, else the one built here,
// run under $DAEMON_HELPER_WRAPPER (for example valgrind) when that is set,
// and after `prefix` (a tool that rearranges the helper's streams).
daemon_helper::helper_command helper_command(const std::vector<std::string>& prefix = {});
bool helper_is_wrapped();
bool helper_is_sanitized();  // built with AddressSanitizer and UBSan
// This test program itself runs under valgrind (its preloaded library is there).
bool caller_under_valgrind();

// Where the client's start returns as soon as its child exists, which then
// execs on its own (the shared-memory start); elsewhere the start waits for
// the exec, and no child ever shares the caller's descriptor table.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool start_returns_before_the_exec = true;
#else
constexpr bool start_returns_before_the_exec = false;
#endif

// How many times slower than natively this machine runs the tests:
// $DAEMON_HELPER_TIME_SCALE (an emulated guest's, set by tests/vm/rows),
// else 1. Bounds that tell a prompt ending from a hang are multiplied by it.
int time_scale();

// How long a request may take: generous, and more so under a wrapper.
std::chrono::milliseconds request_timeout();

// Writes `input` as it stands, closes the helper's input, and collects all.
daemon_helper::helper_result run_raw(std::string_view input,
                                     const daemon_helper::helper_command& command = helper_command());

// The same, from tokens, each followed by a NUL byte.
daemon_helper::helper_result run_tokens(const std::vector<std::string>& tokens,
                                        const daemon_helper::helper_command& command = helper_command());

// The folder whose resolv.conf, hosts and nsswitch.conf are mounted over
// /etc, or empty outside the sandbox; then sandbox_missing() says why.
std::string sandbox_folder();
std::string sandbox_missing();

// Replaces one of the sandbox's mounted files (resolv.conf, hosts,
// nsswitch.conf) for as long as the object lives.
class sandbox_file {
public:
    sandbox_file(const char* name, std::string_view contents);
    ~sandbox_file();
    sandbox_file(const sandbox_file&) = delete;
    sandbox_file& operator=(const sandbox_file&) = delete;

private:
    std::string path_, saved_;
};

// Descriptors this process has open, and its children that have exited but
// not been reaped: a client that leaks either shows here.
int open_descriptors();
int zombie_children();

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view contents);
// The helper with one standard stream rearranged by tests/tools/redirect.cpp
// (`mode` is one of its modes, such as "stdout-full").
daemon_helper::helper_command helper_with_stream(const char* mode);
// True where a wrapper would open files of its own onto the stream that
// `mode` closes, so the helper would never see it closed.
bool wrapper_fills_closed_stream(std::string_view mode);
// A redirect mode as a test name: "stdout-full" becomes "stdout_full".
std::string mode_test_name(std::string_view mode);

// Starts a program found on PATH with standard input and error on
// /dev/null and standard output into `output_path`; its pid, or -1.
pid_t spawn_quietly(std::vector<std::string> words, const std::string& output_path = "/dev/null");

// The standard output of a program found on PATH, run to its end.
std::string output_of(std::vector<std::string> words);

// The system calls of systemd's @system-service, its nested groups expanded,
// as `systemd-analyze syscall-filter` lists them; empty without it.
std::set<std::string> system_service_calls();

// dnsmasq on 127.0.0.1:53 serving the test zone, logging every query it gets.
// Stopped when the object goes, and with the sandbox in any case.
class dns_server {
public:
    dns_server();
    ~dns_server();
    dns_server(const dns_server&) = delete;
    dns_server& operator=(const dns_server&) = delete;

    [[nodiscard]] bool running() const { return pid_ > 0; }
    [[nodiscard]] std::string query_log() const { return read_file(log_path_); }
    // Waits until the query log names `reverse_name` (dnsmasq logs a moment
    // after it answers); false if it never does.
    [[nodiscard]] bool wait_for_query(std::string_view reverse_name) const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

}  // namespace test_support

// Skips a test that needs the DNS sandbox when it is not there, saying why.
#define REQUIRE_SANDBOX()                                                            \
    do {                                                                             \
        if (::test_support::sandbox_folder().empty())                                \
            GTEST_SKIP() << "no DNS sandbox: " << ::test_support::sandbox_missing(); \
    } while (false)
