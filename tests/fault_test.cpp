// SPDX-License-Identifier: MIT
// Faults, each with its exact status and bytes: a DNS server that fails,
// falls silent, answers late, truncates, or answers with a name that is no
// host name; streams that cannot be read; huge and trickled input; a parent
// deadline; and name-service configurations that try to sneak in another
// source than DNS.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <thread>

#include "support/harness.h"
#include "support/test_dns_server.h"

namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using daemon_helper::clock;
using daemon_helper::helper_ending;
using test_support::dns_behaviour;
using test_support::run_raw;
using test_support::run_tokens;
using test_support::test_dns_server;

// Each test sets up one fault, runs the helper against it and compares exit status, output and, in
// most cases, the exact diagnostics. The DNS tests start a server inside the test process, which
// has to live until the helper has ended, and some also replace a resolver configuration file for
// the length of a scope. The expected statuses form one scheme: 0 for an answer, 1 for input that
// yields no known command, 2 for bad arguments, 3 for a failed lookup.
constexpr const char* temporary_failure_line =
    "getnameinfo() failed: -3 (Temporary failure in name resolution)\n";
// Both lines come with status 3. Code -3 goes with a server that gave no usable reply in time, -2
// with a reply that holds no acceptable name or with an address DNS has no name for.
constexpr const char* no_name_line = "getnameinfo() failed: -2 (Name or service not known)\n";
// Names are given to the server label by label, which lets the malformed cases put dots or NUL
// bytes inside one label. These two come back as "fault.example".
const std::vector<std::string> good_name = {"fault", "example"};

class dns_faults : public ::testing::Test {
protected:
    // Runs before each test body, so fixtures derived from this one need no sandbox check of their
    // own.
    void SetUp() override { REQUIRE_SANDBOX(); }
};

struct server_fault {
    const char* name;
    dns_behaviour behaviour;
    std::chrono::milliseconds delay;
    std::string diagnostic;
};

// GoogleTest finds this overload by argument type and prints the row's name in place of its raw
// bytes.
void PrintTo(const server_fault& c, std::ostream* os) { *os << c.name; }

class failing_server : public dns_faults, public ::testing::WithParamInterface<server_fault> {};

TEST_P(failing_server, is_a_failed_lookup_never_an_answer) {
    const server_fault& c = GetParam();
    test_dns_server server(c.behaviour, good_name, c.delay);
    ASSERT_TRUE(server.running());
    const auto result = run_tokens({"resolve-address", "192.0.2.1"});
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.diagnostics, c.diagnostic);
    // Without this, a helper that failed before sending anything would pass as well. It is a lower
    // bound, since the number of tries is not what is tested.
    EXPECT_GE(server.udp_queries(), 1) << "the server was never asked";
}

// The late answer comes after 1500 ms, past the single try of 1 s, so it has to look the same as
// silence. The last argument turns row names into test names, which is why they use underscores
// and no spaces.
INSTANTIATE_TEST_SUITE_P(dns_side, failing_server,
                         ::testing::Values(
                             // The sandbox's resolver makes one try of one second.
                             server_fault{"servfail", dns_behaviour::servfail, 0ms, temporary_failure_line},
                             server_fault{"refused", dns_behaviour::refused, 0ms, temporary_failure_line},
                             server_fault{"silent", dns_behaviour::silent, 0ms, temporary_failure_line},
                             server_fault{"answer_after_the_timeout", dns_behaviour::answer, 1500ms,
                                          temporary_failure_line}),
                         [](const auto& row) { return std::string(row.param.name); });

// A truncated UDP reply tells the resolver to repeat the question over TCP. Exactly one query on
// each side shows that the answer came by that route and not from a second UDP try.
TEST_F(dns_faults, truncated_udp_answer_falls_back_to_tcp) {
    test_dns_server server(dns_behaviour::truncate_udp, good_name);
    ASSERT_TRUE(server.running());
    const auto result = run_tokens({"resolve-address", "2001:db8::7"});
    EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
    EXPECT_EQ(result.output, "fault.example");
    EXPECT_EQ(server.udp_queries(), 1);
    EXPECT_EQ(server.tcp_queries(), 1);
}

TEST_F(dns_faults, answer_just_before_the_timeout_still_counts) {
    // 300 ms is well inside the resolver's try of 1 s, the counterpart to the 1500 ms row above.
    test_dns_server server(dns_behaviour::answer, good_name, 300ms);
    const auto result = run_tokens({"resolve-address", "192.0.2.1"});
    EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
    EXPECT_EQ(result.output, "fault.example");
}

struct malformed_name {
    const char* name;
    std::vector<std::string> labels;
};

void PrintTo(const malformed_name& c, std::ostream* os) { *os << c.name; }

class malformed_ptr_name : public dns_faults, public ::testing::WithParamInterface<malformed_name> {};

// Whatever the server sends, the parent never gets a string that is not a
// host name: no control bytes, no spaces, no slashes.
TEST_P(malformed_ptr_name, is_never_passed_on) {
    test_dns_server server(dns_behaviour::answer, GetParam().labels);
    const auto result = run_tokens({"resolve-address", "192.0.2.1"});
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.diagnostics, no_name_line);
}

// The NUL row needs the s suffix: built from a plain pointer, the label would end at "bad". The
// last row sends "two.labels" as one label, which written out would look just like two.
INSTANTIATE_TEST_SUITE_P(dns_side, malformed_ptr_name,
                         ::testing::Values(malformed_name{"space", {"bad name", "example"}},
                                           malformed_name{"newline", {"bad\nname", "example"}},
                                           malformed_name{"nul_byte", {"bad\0name"s, "example"}},
                                           malformed_name{"slash", {"..", "/etc", "example"}},
                                           malformed_name{"escape_sequence", {"\x1b[31mred", "example"}},
                                           malformed_name{"high_bytes", {"caf\xc3\xa9", "example"}},
                                           malformed_name{"dot_inside_label", {"two.labels", "example"}}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(dns_faults, parent_deadline_kills_a_helper_waiting_on_a_silent_server) {
    // The resolver would wait 30 s by itself, so the parent's 500 ms deadline is sure to come
    // first.
    test_support::sandbox_file resolv_conf("resolv.conf",
                                           "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    test_dns_server server(dns_behaviour::silent);
    // Counted after the server has started, so that its own sockets appear in both counts and
    // cancel out.
    const int descriptors_before = test_support::open_descriptors();
    const auto started = clock::now();
    const auto result =
        daemon_helper::run_request(test_support::helper_command(), {"resolve-address", "192.0.2.1"}, 500ms);
    EXPECT_EQ(result.ending, helper_ending::deadline_passed);
    // The generous bound allows for a slow machine, yet stays far below the 30 s after which the
    // resolver would give up unaided.
    EXPECT_LT(clock::now() - started, 10s);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(test_support::open_descriptors(), descriptors_before);
    // Killing the helper is not enough; the parent must also have waited for it, or it would
    // remain as a zombie.
    EXPECT_EQ(test_support::zombie_children(), 0);
}

// Name-service configurations that put other sources before DNS, or stop
// before reaching it: the helper asks DNS alone all the same.
class other_name_sources : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SANDBOX();
        hosts_.emplace(
            "hosts", "127.0.0.1\tlocalhost\n192.0.2.1\tfiles-name.example\n192.0.2.50\tfiles-only.example\n");
        dns_.emplace();
        ASSERT_TRUE(dns_->running());
    }
    // Optional so that both are built in SetUp(), after the sandbox check, and not along with the
    // fixture.
    std::optional<test_support::sandbox_file> hosts_;
    std::optional<test_support::dns_server> dns_;
};

TEST_F(other_name_sources, never_answer) {
    // Every module the C library ships for host names, before dns or instead of it.
    const char* configurations[] = {
        "hosts: files dns\n",
        "hosts: files [NOTFOUND=return] dns\n",
        "hosts: files [!UNAVAIL=return] dns\n",
        "hosts: files compat hesiod systemd dns\n",
        "hosts: files\n",
        "hosts: db files\n",
        "",
    };
    // Two lookups per configuration: the first shows that DNS wins where both sources know the
    // address, the second that the file isn't used as a fallback when DNS has no name.
    for (const char* configuration : configurations) {
        SCOPED_TRACE(configuration);
        // Lives for one pass of the loop, so each configuration is in place for both lookups and
        // gone before the next is written.
        test_support::sandbox_file nsswitch("nsswitch.conf", configuration);
        const auto named = run_tokens({"resolve-address", "192.0.2.1"});
        EXPECT_EQ(named.exit_status, 0) << named.diagnostics;
        EXPECT_EQ(named.output, "alpha.example");
        const auto files_only = run_tokens({"resolve-address", "192.0.2.50"});
        EXPECT_EQ(files_only.exit_status, 3);
        EXPECT_EQ(files_only.output, "");
        EXPECT_EQ(files_only.diagnostics, no_name_line);
    }
}

// The process side.
struct stream_fault {
    const char* mode;
    // A well-formed request that would succeed on a working stream, so the failing status can be
    // put down to the stream itself.
    std::string input;
    int status;
};

void PrintTo(const stream_fault& c, std::ostream* os) { *os << c.mode; }

class unreadable_input : public ::testing::TestWithParam<stream_fault> {};

TEST_P(unreadable_input, is_no_request) {
    REQUIRE_SANDBOX();
    const auto& c = GetParam();
    // A newly opened file takes the lowest free descriptor, so a wrapper's file could land on the
    // closed stdin and the helper would no longer find it closed.
    if (test_support::wrapper_fills_closed_stream(c.mode)) {
        GTEST_SKIP() << "a wrapper opens files of its own onto a closed descriptor";
    }
    const auto result = run_raw(c.input, test_support::helper_with_stream(c.mode));
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.diagnostics, "");
}

INSTANTIATE_TEST_SUITE_P(process_side, unreadable_input,
                         ::testing::Values(stream_fault{"stdin-closed", "version\0"s, 1},
                                           stream_fault{"stdin-directory", "version\0"s, 1}),
                         [](const auto& row) { return test_support::mode_test_name(row.param.mode); });

// The three inputs put the bulk in different places: a 64 MiB command name gives 1, a 16 MiB
// address gives 2, and 16 MiB of unterminated bytes after a complete "version" give 2. All three
// runs together must fit into the time allowed for one request.
TEST(huge_tokens, get_the_status_of_their_request_in_bounded_time) {
    REQUIRE_SANDBOX();
    const auto started = clock::now();
    const auto command = run_raw(std::string(64 << 20, 'v') + "\0"s);
    EXPECT_EQ(command.exit_status, 1);
    const auto address = run_raw("resolve-address\0"s + std::string(16 << 20, '1') + "\0"s);
    EXPECT_EQ(address.exit_status, 2);
    EXPECT_EQ(address.output + address.diagnostics, "");
    const auto surplus = run_raw("version\0"s + std::string(16 << 20, '\xff'));
    EXPECT_EQ(surplus.exit_status, 2);
    EXPECT_LT(clock::now() - started, test_support::request_timeout());
}

TEST(trickled_input, one_byte_per_write_is_the_same_request) {
    REQUIRE_SANDBOX();
    test_support::dns_server dns;
    ASSERT_TRUE(dns.running());
    // The s suffix keeps the NUL that ends each token. The second request is split into two
    // literals because "\0192" would be read as the octal escape \01 followed by "92", losing both
    // the terminator and the first digit.
    const std::pair<std::string, std::string> requests[] = {{"version\0"s, "1"},
                                                            {"resolve-address\0"s
                                                             "192.0.2.1\0"s,
                                                             "alpha.example"}};
    for (const auto& [input, answer] : requests) {
        daemon_helper::helper_process helper(test_support::helper_command());
        // One deadline covers all the writes and the wait for the result, so the pauses count
        // against it: 26 bytes in the longer request take at least 26 ms.
        const auto deadline = clock::now() + test_support::request_timeout();
        for (char byte : input) {
            ASSERT_TRUE(helper.write_input(std::string_view(&byte, 1), deadline));
            // The pause gives the helper time to read each byte by itself; back-to-back writes
            // could merge in the pipe and arrive as one read.
            std::this_thread::sleep_for(1ms);
        }
        // Closing marks the end of the request, so it has to come after the last byte and before
        // waiting for the result.
        helper.close_input();
        const auto result = helper.finish(deadline);
        EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
        EXPECT_EQ(result.output, answer);
    }
}

}  // namespace
