// SPDX-License-Identifier: MIT
#include "test_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {
namespace {

// One background thread answers DNS queries over UDP and TCP, with replies shaped by the
// configured behaviour. The constructor binds both sockets and starts serve(), which polls them
// together with an eventfd; the destructor writes to that eventfd and joins the thread before
// closing the descriptors. Both transports get their reply from respond(), and TCP puts a two-byte
// length in front. The query counts are atomics, so a test can read them while the thread runs.
constexpr std::uint16_t type_ptr = 12, class_in = 1;

// Returns -1 with nothing left open when the socket cannot be created, bound or, for TCP, listened
// on.
int bound_socket(int type, std::uint32_t host_order_address) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(host_order_address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// DNS integers go high byte first: 0xc00c is appended as c0, then 0c.
void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// The end of the question section (one question), or 0 if it is malformed.
size_t question_end(const std::string& query) {
    // Skips the 12-byte header, then hops from length byte to length byte. For the name "a": 12
    // holds 1, so 14 holds the zero, and the end is 19.
    size_t at = 12;
    while (at < query.size() && query[at] != 0) at += 1 + size_t{static_cast<unsigned char>(query[at])};
    at += 1 + 4;  // the root label, type and class
    return at <= query.size() ? at : 0;
}

// A stream may deliver fewer bytes than asked, hence the loop; end of stream or an error part way
// gives false.
bool read_exactly(int fd, char* into, size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, into, size);
        if (got <= 0) return false;
        into += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

test_dns_server::test_dns_server(dns_behaviour behaviour, std::vector<std::string> ptr_labels,
                                 std::chrono::milliseconds delay, std::uint32_t address)
    : behaviour_(behaviour), ptr_labels_(std::move(ptr_labels)), delay_(delay) {
    udp_fd_ = bound_socket(SOCK_DGRAM, address);
    tcp_fd_ = bound_socket(SOCK_STREAM, address);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (running() && stop_fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

test_dns_server::~test_dns_server() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // Makes the eventfd readable, which wakes a poll that has no timeout.
        [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : {udp_fd_, tcp_fd_, stop_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string test_dns_server::respond(const std::string& query, bool over_tcp) const {
    const size_t end = question_end(query);
    if (query.size() < 12 || end == 0) return {};
    std::uint8_t rcode = 0;
    bool truncated = false, with_answer = true;
    switch (behaviour_) {
        case dns_behaviour::servfail:
            rcode = 2, with_answer = false;
            break;
        case dns_behaviour::refused:
            rcode = 5, with_answer = false;
            break;
        case dns_behaviour::truncate_udp:
            // Over UDP the TC bit and the missing answer send the client to TCP, where it gets the
            // full one.
            truncated = !over_tcp, with_answer = over_tcp;
            break;
        default:
            break;
    }
    std::string response = query.substr(0, 2);                                         // id
    // RD is copied from the query: with it set, a plain reply has 0x85 here and a truncated one
    // 0x87.
    response += static_cast<char>(0x84 | (truncated ? 0x02 : 0) | (query[2] & 0x01));  // QR, AA, TC, RD
    response += static_cast<char>(0x80 | rcode);                                       // RA, RCODE
    put16(response, 1);                                                                // one question
    put16(response, with_answer ? 1 : 0);
    put16(response, 0);
    put16(response, 0);
    response += query.substr(12, end - 12);
    if (with_answer) {
        std::string name;
        // The length byte delimits a label, so a dot inside stays data: "a.b" becomes 3, then its
        // three bytes. No labels gives the root name.
        for (const std::string& label : ptr_labels_) name += static_cast<char>(label.size()) + label;
        name += '\0';
        // The top two bits mark a compression pointer; the rest is offset 12, just past the
        // header.
        put16(response, 0xc00c);  // the question's name
        put16(response, type_ptr);
        put16(response, class_in);
        // The TTL is 32 bits wide: this is its upper half.
        put16(response, 0);
        put16(response, 60);  // TTL
        put16(response, static_cast<std::uint16_t>(name.size()));
        response += name;
    }
    return response;
}

void test_dns_server::serve_tcp_connection(int connection) {
    for (;;) {
        char length[2];
        if (!read_exactly(connection, length, 2)) return;
        // Unsigned casts keep bytes from 0x80 up from turning negative: 01 2c gives 300.
        std::string query(static_cast<size_t>(static_cast<unsigned char>(length[0]) << 8 |
                                              static_cast<unsigned char>(length[1])),
                          '\0');
        if (!read_exactly(connection, query.data(), query.size())) return;
        tcp_queries_++;
        std::this_thread::sleep_for(delay_);
        const std::string response = respond(query, true);
        std::string framed;
        put16(framed, static_cast<std::uint16_t>(response.size()));
        framed += response;
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // test program.
        if (::send(connection, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) return;
    }
}

void test_dns_server::serve() {
    for (;;) {
        pollfd fds[] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[2].revents != 0) return;
        if (fds[0].revents != 0) {
            char buffer[4096];
            sockaddr_storage peer{};
            socklen_t peer_size = sizeof peer;
            const ssize_t got =
                ::recvfrom(udp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_size);
            if (got <= 0) continue;
            udp_queries_++;
            // Already counted, so a test can tell that an unanswered query arrived.
            if (behaviour_ == dns_behaviour::silent) continue;
            std::this_thread::sleep_for(delay_);
            const std::string response = respond(std::string(buffer, static_cast<size_t>(got)), false);
            ::sendto(udp_fd_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     peer_size);
        }
        if (fds[1].revents != 0) {
            const int connection = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // When silent, the connection is closed unread and tcp_queries_ stays unchanged.
            if (behaviour_ != dns_behaviour::silent) serve_tcp_connection(connection);
            ::close(connection);
        }
    }
}

}  // namespace test_support
