// SPDX-License-Identifier: MIT
// A small DNS server of the tests' own, on 127.0.0.1:53 over UDP and TCP in
// the sandbox, for the answers no ordinary server gives on purpose: errors,
// silence, late answers, truncation, and names that are not host names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

enum class dns_behaviour {
    answer,        // the PTR name, at once, over UDP
    servfail,      // RCODE 2
    refused,       // RCODE 5
    silent,        // never answers
    truncate_udp,  // over UDP only a truncated empty answer; the name over TCP
};

class test_dns_server {
public:
    // `ptr_labels` is the answer's name, label by label, so a label may hold
    // any byte (a dot, a space, a NUL). `delay` comes before every answer.
    // `address` (host order) is the one it listens on.
    explicit test_dns_server(dns_behaviour behaviour, std::vector<std::string> ptr_labels = {},
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                             std::uint32_t address = 0x7f000001);
    ~test_dns_server();
    test_dns_server(const test_dns_server&) = delete;
    test_dns_server& operator=(const test_dns_server&) = delete;

    [[nodiscard]] bool running() const { return udp_fd_ >= 0 && tcp_fd_ >= 0; }
    [[nodiscard]] int udp_queries() const { return udp_queries_; }
    [[nodiscard]] int tcp_queries() const { return tcp_queries_; }

private:
    void serve();
    [[nodiscard]] std::string respond(const std::string& query, bool over_tcp) const;
    void serve_tcp_connection(int connection);

    dns_behaviour behaviour_;
    std::vector<std::string> ptr_labels_;
    std::chrono::milliseconds delay_;
    int udp_fd_ = -1, tcp_fd_ = -1, stop_fd_ = -1;
    std::atomic<int> udp_queries_{0}, tcp_queries_{0};
    std::thread thread_;
};

}  // namespace test_support
