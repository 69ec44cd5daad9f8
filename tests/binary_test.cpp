// SPDX-License-Identifier: MIT
// What the built helper is made of: it loads the C library alone, and it
// carries the hardening expected of a program that daemons run as root. The
// client's shared library, which runs inside those daemons, is hardened the
// same way and links the C++ runtime itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/harness.h"

namespace {

std::string readelf(std::vector<std::string> options,
                    const std::string& file = test_support::helper_command().program) {
    options.push_back(file);
    const daemon_helper::helper_command readelf{"/usr/bin/readelf", options, {"LC_ALL=C"}};
    daemon_helper::request_options limits;
    limits.timeout = std::chrono::seconds(30);
    limits.output_limit = 64 << 20;  // a static binary's symbol table is long
    const auto result = daemon_helper::run_request(readelf, {}, limits);
    EXPECT_EQ(result.exit_status, 0) << result.diagnostics;
    return result.output;
}

bool has(const std::string& text, const char* pattern) {
    return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

// Whether this compiler makes one of the C library's checked functions of
// the probe's `kind` of call ("printf": __fprintf_chk; "memcpy"), built with
// fortification on.
bool compiler_fortifies(const char* kind) {
    static const std::string probe = readelf({"-sW"}, DAEMON_HELPER_FORTIFY_PROBE);
    return has(probe, (std::string(R"(\b__\w*)") + kind + R"(_chk\b)").c_str());
}

// Full RELRO, a stack that is not executable, the stack protector, and
// FORTIFY's checked functions (`fortified`) where the compiler gives any for
// the calls of `kind`, from readelf's -d, -l and symbol tables.
void expect_hardened(const std::string& dynamic, const std::string& segments, const std::string& symbols,
                     const char* kind, const char* fortified) {
    EXPECT_TRUE(has(segments, R"(GNU_RELRO)")) << "no RELRO";
    EXPECT_TRUE(has(dynamic, R"(\(FLAGS\).*BIND_NOW|FLAGS_1\).*\bNOW\b)"))
        << "RELRO is not full (no BIND_NOW)";
    EXPECT_TRUE(has(segments, R"(GNU_STACK(\s+0x[0-9a-f]+){5}\s+RW\s)")) << "executable stack";
    EXPECT_TRUE(has(symbols, R"(__stack_chk_fail)")) << "no stack protector";
    if (compiler_fortifies(kind))
        EXPECT_TRUE(has(symbols, fortified))
            << "no FORTIFY checked functions, where the compiler gives " << kind << "'s";
    else
        std::printf("this compiler fortifies no %s call: no checked function to expect\n", kind);
}

class built_helper : public ::testing::Test {
protected:
    void SetUp() override {
        if (test_support::helper_is_wrapped()) GTEST_SKIP() << "reads the binary, not a run";
        if (test_support::helper_is_sanitized())
            GTEST_SKIP() << "a sanitizer build loads its runtime by design";
    }
};

constexpr bool built_static = DAEMON_HELPER_EXPECT_STATIC;

TEST_F(built_helper, needs_the_c_library_alone) {
    const std::string dynamic = readelf({"-dW"});
    EXPECT_EQ(has(readelf({"-lW"}), R"(\bINTERP\b)"), !built_static) << "static or not, as configured";
    std::smatch match;
    std::string needed;
    for (auto it = dynamic.cbegin(); std::regex_search(
             it, dynamic.cend(), match, std::regex(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])"));
         it = match.suffix().first) {
        needed += match[1].str() + " ";
    }
    EXPECT_EQ(needed, built_static ? "" : "libc.so.6 ") << dynamic;
}

TEST_F(built_helper, is_hardened) {
    const std::string header = readelf({"-hW"});
    const std::string dynamic = readelf({"-dW"});
    const std::string segments = readelf({"-lW"});
    // A static helper carries the C library's symbols in its own table.
    const std::string symbols = readelf({built_static ? "-sW" : "--dyn-syms", "-W"});
    EXPECT_TRUE(has(header, R"(Type:\s+DYN)")) << "not position independent";
    EXPECT_TRUE(has(dynamic, R"(FLAGS_1\).*\bPIE\b)")) << "not a PIE executable";
    expect_hardened(dynamic, segments, symbols, "printf", R"(__(printf|fprintf|\w+printf)_chk\b)");
}

TEST(client_library, is_hardened_and_links_the_cpp_runtime_itself) {
    if (test_support::helper_is_sanitized()) GTEST_SKIP() << "a sanitizer build loads its runtime by design";
    const std::string library = DAEMON_HELPER_CLIENT_LIBRARY;
    const std::string dynamic = readelf({"-dW"}, library);
    const std::string segments = readelf({"-lW"}, library);
    const std::string symbols = readelf({"--dyn-syms", "-W"}, library);
    EXPECT_TRUE(has(dynamic, R"(\(SONAME\)\s+Library soname: \[libdaemon-helper-client\.so\.1\])"))
        << dynamic;
    EXPECT_TRUE(has(dynamic, R"(\(NEEDED\)\s+Shared library: \[libstdc\+\+\.so\.6\])"))
        << "a C daemon would have to link the C++ runtime";
    expect_hardened(dynamic, segments, symbols, "memcpy", R"(__\w+_chk@)");
}

}  // namespace
