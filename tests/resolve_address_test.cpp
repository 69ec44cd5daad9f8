// SPDX-License-Identifier: MIT
// "resolve-address" against a real DNS server (dnsmasq with the test zone)
// inside the sandbox: names, the DNS-only rule, malformed addresses, and the
// exact diagnostic line of each kind of failed lookup.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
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
using test_support::run_tokens;

constexpr const char* no_name_line = "getnameinfo() failed: -2 (Name or service not known)\n";
const std::string longest_name =  // 253 characters: as long as DNS allows
    std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
    std::string(61, 'd');

class resolve_address : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SANDBOX();
        // The local host file knows two test addresses: one DNS does not
        // know at all, one that DNS names differently.
        test_support::write_file(test_support::sandbox_folder() + "/hosts",
                                 "127.0.0.1\tlocalhost\n"
                                 "192.0.2.50\thosts-only.example\n"
                                 "192.0.2.2\thosts-name.example\n"
                                 "2001:db8::50\thosts-only-v6.example\n");
        dns_ = std::make_unique<test_support::dns_server>();
        ASSERT_TRUE(dns_->running()) << "dnsmasq did not start";
    }

    std::unique_ptr<test_support::dns_server> dns_;
};

struct name_case {
    const char* name;
    const char* address;
    std::string host_name;
};

void PrintTo(const name_case& c, std::ostream* os) { *os << c.name; }

class resolve_address_names : public resolve_address, public ::testing::WithParamInterface<name_case> {};

TEST_P(resolve_address_names, writes_exactly_the_dns_name) {
    const auto& c = GetParam();
    const auto result = run_tokens({"resolve-address", c.address});
    ASSERT_EQ(result.ending, helper_ending::exited);
    EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
    EXPECT_EQ(result.output, c.host_name);
    EXPECT_EQ(result.diagnostics, "");
}

INSTANTIATE_TEST_SUITE_P(
    zone, resolve_address_names,
    ::testing::Values(name_case{"ipv4", "192.0.2.1", "alpha.example"},
                      name_case{"ipv4_other_network", "198.51.100.7", "bravo.example"},
                      name_case{"ipv6_short", "2001:db8::1", "charlie.example"},
                      name_case{"ipv6_long", "2001:0db8:0000:0000:0000:0000:0000:0001", "charlie.example"},
                      name_case{"ipv6_upper_case", "2001:DB8::1", "charlie.example"},
                      name_case{"ipv4_mapped_ipv6", "::ffff:192.0.2.1", "alpha.example"},
                      name_case{"dns_name_wins_over_hosts_file", "192.0.2.2", "dns-name.example"},
                      name_case{"longest_name_in_full", "198.51.100.253", longest_name}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(resolve_address, address_without_a_name_is_never_answered_with_its_number) {
    for (const char* address : {"192.0.2.99", "2001:db8::99", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        const auto result = run_tokens({"resolve-address", address});
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.diagnostics, no_name_line);
    }
}

TEST_F(resolve_address, names_only_the_hosts_file_knows_are_not_returned) {
    for (const char* address : {"192.0.2.50", "2001:db8::50"}) {
        SCOPED_TRACE(address);
        const auto result = run_tokens({"resolve-address", address});
        EXPECT_EQ(result.exit_status, 3);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.diagnostics, no_name_line);
    }
    ASSERT_TRUE(dns_->wait_for_query("50.2.0.192.in-addr.arpa")) << "DNS was not asked";
}

TEST_F(resolve_address, ipv4_mapped_address_is_asked_of_dns) {
    ASSERT_EQ(run_tokens({"resolve-address", "::ffff:198.51.100.7"}).output, "bravo.example");
    EXPECT_TRUE(dns_->wait_for_query("7.100.51.198.in-addr.arpa"));
}

TEST_F(resolve_address, surplus_token_sends_no_query) {
    for (const std::vector<std::string>& tokens :
         {std::vector<std::string>{"resolve-address", "198.51.100.7", ""},
          std::vector<std::string>{"resolve-address", "198.51.100.7", "192.0.2.1"}}) {
        const auto result = run_tokens(tokens);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.diagnostics, "");
    }
    // A valid request afterwards: once its query is logged, any query of the
    // refused ones would have been logged before it.
    ASSERT_EQ(run_tokens({"resolve-address", "192.0.2.1"}).exit_status, 0);
    ASSERT_TRUE(dns_->wait_for_query("1.2.0.192.in-addr.arpa"));
    EXPECT_EQ(dns_->query_log().find("7.100.51.198.in-addr.arpa"), std::string::npos) << dns_->query_log();
}

TEST_F(resolve_address, malformed_addresses_are_refused_before_any_query) {
    const std::string malformed[] = {
        "",
        " 192.0.2.1",
        "192.0.2.1 ",
        "192.0.2.1\n",
        "192.0.2.1\t",
        "192.0.2",
        "192.0.2.256",
        "192.0.2.01",
        "192.0.2.1.5",
        "0x7f.0.0.1",
        "3221225985",  // 192.0.2.1 as one number
        "192.0.2.1:53",
        "192.0.2.1/24",
        "2001:db8::1%lo",
        "fe80::1%1",
        "[2001:db8::1]",
        "2001:db8::1/64",
        "2001:db8::1::2",
        "2001:db8:0:0:0:0:0:0:1",
        "12345::1",
        "::ffff:192.0.2",
        "alpha.example",
        "localhost",
        "\xff\xfe",
        std::string(4096, '1'),
    };
    for (const std::string& address : malformed) {
        SCOPED_TRACE(testing::PrintToString(address));
        const auto result = run_tokens({"resolve-address", address});
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.diagnostics, "");
    }
    ASSERT_EQ(run_tokens({"resolve-address", "192.0.2.1"}).exit_status, 0);
    ASSERT_TRUE(dns_->wait_for_query("1.2.0.192.in-addr.arpa"));
    EXPECT_EQ(dns_->query_log().find("query[PTR]"), dns_->query_log().rfind("query[PTR]"))
        << "a malformed address reached DNS:\n"
        << dns_->query_log();
}

// The one call a daemon makes for a name: each way a lookup can end, as the
// ending it reports, and as the classification of the same request's result
// reports it. The helper itself where it can give that ending; a program in
// its place for the endings a working helper never gives.
TEST_F(resolve_address, the_lookup_call_says_how_each_lookup_ended) {
    using daemon_helper::lookup_ending;
    const auto shell = [](const char* script) {
        return daemon_helper::helper_command{"/bin/sh", {"-c", script}, {}};
    };
    const std::string temporary_failure_line =
        "getnameinfo() failed: -3 (Temporary failure in name resolution)\n";
    struct lookup_case {
        const char* name;
        std::string address;
        lookup_ending ending;
        std::string host_name, diagnostic;
        int error = 0, signal = 0;
        daemon_helper::helper_command command = test_support::helper_command();
        std::string resolv_conf{};  // empty: the sandbox's, which asks dnsmasq
        std::chrono::milliseconds timeout = test_support::request_timeout();
        std::size_t output_limit = 65536;
    };
    const lookup_case cases[] = {
        {"answered", "192.0.2.1", lookup_ending::answered, "alpha.example", ""},
        {"answered, IPv6", "2001:db8::1", lookup_ending::answered, "charlie.example", ""},
        {"a bad address", "192.0.2.256", lookup_ending::bad_address, "", ""},
        {"an address with a NUL byte", "192.0.2.1\0"s, lookup_ending::not_started, "", "", EINVAL},
        {"no name", "192.0.2.99", lookup_ending::no_name, "", no_name_line},
        {"no server listening", "192.0.2.1", lookup_ending::lookup_failed, "", temporary_failure_line, 0, 0,
         test_support::helper_command(), "nameserver 127.0.0.2\noptions timeout:1 attempts:1\n"},
        {"a helper that is not there",
         "192.0.2.1",
         lookup_ending::not_started,
         "",
         "",
         ENOENT,
         0,
         {"/nonexistent/daemon-helper", {}, {}}},
        {"a silent server, past the deadline", "192.0.2.1", lookup_ending::deadline_passed, "", "", 0,
         SIGKILL, test_support::helper_command(), "nameserver 127.0.0.3\noptions timeout:30 attempts:1\n",
         300ms},
        {"a name longer than the output limit", "198.51.100.253", lookup_ending::output_too_long, "", "", 0,
         0, test_support::helper_command(), "", test_support::request_timeout(), 100},
        {"killed by a signal", "192.0.2.1", lookup_ending::helper_crashed, "", "", 0, SIGSEGV,
         shell("kill -SEGV $$")},
        {"status 0 and no name", "192.0.2.1", lookup_ending::bad_answer, "", "", 0, 0, shell("exit 0")},
        {"status 0 and a name with a NUL byte", "192.0.2.1", lookup_ending::bad_answer, "", "", 0, 0,
         shell("printf 'alpha\\000.example'")},
        {"status 3 and no line of a lookup", "192.0.2.1", lookup_ending::lookup_failed, "", "other\n", 0, 0,
         shell("echo other >&2; exit 3")},
        {"status 1", "192.0.2.1", lookup_ending::helper_crashed, "", "", 0, 0, shell("exit 1")},
        {"status 4", "192.0.2.1", lookup_ending::helper_crashed, "", "", 0, 0, shell("printf alpha; exit 4")},
    };
    // Listens where the deadline's case points the resolver, and never answers.
    test_support::test_dns_server silent(test_support::dns_behaviour::silent, {}, 0ms, 0x7f000003);
    ASSERT_TRUE(silent.running());
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test_support::sandbox_file> resolv_conf;
        if (!c.resolv_conf.empty()) resolv_conf.emplace("resolv.conf", c.resolv_conf);
        daemon_helper::request_options options;
        options.timeout = c.timeout;
        options.output_limit = c.output_limit;
        const daemon_helper::lookup_result result =
            daemon_helper::resolve_address(c.address, options, c.command);
        EXPECT_EQ(result.ending, c.ending);
        EXPECT_EQ(result.name, c.host_name);
        EXPECT_EQ(result.diagnostic, c.diagnostic);
        EXPECT_EQ(result.error, c.error) << strerror(result.error);
        // A helper that wrote its name past the limit may have exited before the kill.
        if (c.ending != lookup_ending::output_too_long) {
            EXPECT_EQ(result.signal, c.signal);
        }
        // The same request run as any other, then classified by the rule of the call.
        const daemon_helper::helper_result ran =
            daemon_helper::run_request(c.command, {"resolve-address", c.address}, options);
        EXPECT_EQ(daemon_helper::lookup_ending_of(ran), c.ending);
        EXPECT_EQ(result.output, c.ending == lookup_ending::bad_answer ? ran.output : "");
    }
}

TEST(resolve_address_failures, server_not_answering_is_a_temporary_failure) {
    REQUIRE_SANDBOX();  // and no DNS server started: nothing listens on port 53
    const auto result = run_tokens({"resolve-address", "192.0.2.1"});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.diagnostics, "getnameinfo() failed: -3 (Temporary failure in name resolution)\n");
}

// A real EAI_SYSTEM: the helper is loaded and waiting for the end of its
// input when its descriptor limit is cut to the three it already has, so the
// resolver cannot open its configuration (no server is asked).
TEST(resolve_address_failures, descriptor_limit_gives_the_system_error_line) {
    REQUIRE_SANDBOX();
    if (test_support::helper_is_wrapped()) GTEST_SKIP() << "a wrapper holds descriptors of its own";
    if (test_support::helper_is_sanitized()) GTEST_SKIP() << "the leak checker needs descriptors at exit";
    daemon_helper::helper_process helper(test_support::helper_command());
    ASSERT_TRUE(helper.started());
    const auto deadline = clock::now() + test_support::request_timeout();
    ASSERT_TRUE(
        helper.write_input("resolve-address\0"s
                           "192.0.2.1\0"s,
                           deadline));

    // Wait until it blocks in read(0, ...) for the token after the address:
    // the call's number, as this architecture numbers read, then descriptor 0.
    const std::string syscall_path = "/proc/" + std::to_string(helper.pid()) + "/syscall";
    const std::string in_read = std::to_string(SYS_read) + " 0x0 ";
    bool waiting = false;
    for (int attempt = 0; attempt < 500 && !waiting; ++attempt) {
        waiting = test_support::read_file(syscall_path).rfind(in_read, 0) == 0;
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting) << "the helper never waited for input";
    const rlimit three{3, 3};
    ASSERT_EQ(prlimit(helper.pid(), RLIMIT_NOFILE, &three, nullptr), 0);

    helper.close_input();
    const auto result = helper.finish(deadline);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.diagnostics,
              "getnameinfo() failed: -11 (System error), system error: 24 (Too many open files)\n");
}

}  // namespace
