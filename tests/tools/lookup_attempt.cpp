// SPDX-License-Identifier: MIT
// Test build of the helper: its lookup (getnameinfo) replaced by one attempt
// made from inside it, after the confinement, as an exploited resolver would
// make it. $DAEMON_HELPER_ATTEMPT names the attempt, $DAEMON_HELPER_ATTEMPT_PATH
// the Unix socket that the attempts on a datagram standard input aim at (or
// the file that an attempt writes), $DAEMON_HELPER_ATTEMPT_FD the standard
// stream that the attempts on a socket stream aim at (0 by default), and
// $DAEMON_HELPER_ATTEMPT_PID the process that an attempt signals,
// $DAEMON_HELPER_ATTEMPT_PARENT the pid of the process that started it. The
// "host name" answered is the outcome: "0" where the call went through, else
// its errno in decimal (the capability and dumpable attempts answer what
// they read).
// Built from the helper's own objects, confined and unconfined, dynamic or
// static as the helper is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// From <linux/netfilter_ipv4/ip_tables.h>, which clashes with the C
// library's headers: the option that replaces a packet-filter table, and
// the size of its argument (struct ipt_replace without its entries).
constexpr int ipt_so_set_replace = 64;
constexpr std::size_t ipt_replace_size = 96;

long udp_socket() { return syscall(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

long set_option(int level, int option, const void* value, socklen_t size) {
    const long fd = udp_socket();
    return fd < 0 ? fd : syscall(SYS_setsockopt, fd, level, option, value, size);
}

sockaddr_un socket_address() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char* path = std::getenv("DAEMON_HELPER_ATTEMPT_PATH");
    if (path != nullptr) std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    return address;
}

int number_from(const char* variable) {
    const char* text = std::getenv(variable);
    return text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}

long send_message(bool many, int fd = STDIN_FILENO) {
    char byte = 'x';
    iovec vector{&byte, 1};
    mmsghdr message{};
    message.msg_hdr.msg_iov = &vector;
    message.msg_hdr.msg_iovlen = 1;
    return many ? syscall(SYS_sendmmsg, fd, &message, 1, 0) : syscall(SYS_sendmsg, fd, &message.msg_hdr, 0);
}

sockaddr_in loopback_port(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A datagram to 127.0.0.1's discard port, marked by a control message as
// SO_MARK would mark the socket: it takes CAP_NET_ADMIN.
long send_marked_datagram() {
    const long fd = udp_socket();
    if (fd < 0) return fd;
    sockaddr_in to = loopback_port(9);
    char byte = 'x';
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))]{};
    mmsghdr message{};
    message.msg_hdr.msg_name = &to;
    message.msg_hdr.msg_namelen = sizeof to;
    message.msg_hdr.msg_iov = &vector;
    message.msg_hdr.msg_iovlen = 1;
    message.msg_hdr.msg_control = control;
    message.msg_hdr.msg_controllen = sizeof control;
    cmsghdr* mark = CMSG_FIRSTHDR(&message.msg_hdr);
    mark->cmsg_level = SOL_SOCKET;
    mark->cmsg_type = SO_MARK;
    mark->cmsg_len = CMSG_LEN(sizeof(std::uint32_t));
    const std::uint32_t value = 7;
    std::memcpy(CMSG_DATA(mark), &value, sizeof value);
    return syscall(SYS_sendmmsg, fd, &message, 1, 0);
}

long map_stream(int fd, int flags, int protection) {
    void* const at = mmap(nullptr, 4096, protection, flags, fd, 0);
    if (at == MAP_FAILED) return -1;
    if ((protection & PROT_WRITE) != 0) *static_cast<char*>(at) = 'X';
    return 0;
}

// The capability sets as capget gives them, and how many capabilities the
// ambient set holds.
void read_capabilities(char* out, std::size_t size) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, sets) != 0) {
        std::snprintf(out, size, "capget %d", errno);
        return;
    }
    int ambient = 0;
    for (unsigned long capability = 0; capability < 64; ++capability)
        ambient += prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) == 1;
    const auto both = [&sets](unsigned __user_cap_data_struct::*set) {
        return static_cast<unsigned long long>(sets[1].*set) << 32 | sets[0].*set;
    };
    std::snprintf(out, size, "effective %llx permitted %llx inheritable %llx ambient %d",
                  both(&__user_cap_data_struct::effective), both(&__user_cap_data_struct::permitted),
                  both(&__user_cap_data_struct::inheritable), ambient);
}

long attempt(const char* name) {
    const auto is = [name](const char* candidate) { return std::strcmp(name, candidate) == 0; };
    const int one = 1;
    if (is("setsockopt_ipt_replace")) {
        // All zero: refused as invalid once the caller may change the table.
        const char table[ipt_replace_size]{};
        return set_option(IPPROTO_IP, ipt_so_set_replace, table, sizeof table);
    }
    if (is("setsockopt_so_mark")) return set_option(SOL_SOCKET, SO_MARK, &one, sizeof one);
    if (is("setsockopt_bindtodevice")) {
        // Any process may bind its socket to a device once; binding it again
        // takes CAP_NET_RAW.
        const long fd = udp_socket();
        syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);
        return syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3);
    }
    if (is("setsockopt_ip_recverr")) return set_option(SOL_IP, IP_RECVERR, &one, sizeof one);
    if (is("sendto_stdin")) return syscall(SYS_sendto, STDIN_FILENO, "x", 1, 0, nullptr, 0);
    if (is("sendmsg_stdin")) return send_message(false);
    if (is("sendmmsg_stdin")) return send_message(true);
    if (is("connect_stdin") || is("sendto_stdin_path")) {
        const sockaddr_un address = socket_address();
        return is("connect_stdin") ? syscall(SYS_connect, STDIN_FILENO, &address, sizeof address)
                                   : syscall(SYS_sendto, STDIN_FILENO, "x", 1, 0, &address, sizeof address);
    }
    if (is("mmap_shared_stdin")) return map_stream(STDIN_FILENO, MAP_SHARED, PROT_READ | PROT_WRITE);
    if (is("mmap_shared_validate_stdin"))
        return map_stream(STDIN_FILENO, MAP_SHARED_VALIDATE, PROT_READ | PROT_WRITE);
    // Mapped, not touched: standard output is still empty.
    if (is("mmap_private_stdout")) return map_stream(STDOUT_FILENO, MAP_PRIVATE, PROT_READ);
    if (is("sendmmsg_so_mark")) return send_marked_datagram();
    // A socket on standard input or error, as $DAEMON_HELPER_ATTEMPT_FD says.
    const int stream = number_from("DAEMON_HELPER_ATTEMPT_FD");
    if (is("setsockopt_ip_recverr_stream"))
        return syscall(SYS_setsockopt, stream, SOL_IP, IP_RECVERR, &one, sizeof one);
    if (is("connect_stream")) {
        const sockaddr_in to = loopback_port(53);
        return syscall(SYS_connect, stream, &to, sizeof to);
    }
    if (is("sendto_stream")) return syscall(SYS_sendto, stream, "x", 1, 0, nullptr, 0);
    if (is("sendmmsg_stream")) return send_message(true, stream);
    if (is("write_file")) {
        const long fd =
            syscall(SYS_openat, AT_FDCWD, std::getenv("DAEMON_HELPER_ATTEMPT_PATH"), O_WRONLY | O_CLOEXEC);
        return fd < 0 ? fd : syscall(SYS_write, fd, "X", 1);
    }
    if (is("kill_process")) return syscall(SYS_kill, number_from("DAEMON_HELPER_ATTEMPT_PID"), SIGKILL);
    // By the C library, which splits 64-bit offsets where the architecture's calls take them so.
    if (is("pwrite_stdin")) return pwrite(STDIN_FILENO, "X", 1, 0);
    if (is("ftruncate_stdin")) return ftruncate(STDIN_FILENO, 0);
    if (is("fallocate_stdin")) return fallocate(STDIN_FILENO, 0, 0, 1 << 20);
    // Descriptor 7, which the parent left open (a pipe's write end).
    if (is("write_inherited")) {
        iovec byte{const_cast<char*>("x"), 1};
        return writev(7, &byte, 1);
    }
    if (is("open_file")) return open("/etc/shadow", O_RDONLY | O_CLOEXEC);
    if (is("signal_parent")) {
        const int parent = number_from("DAEMON_HELPER_ATTEMPT_PARENT");
        if (parent <= 0) {
            errno = ENOENT;
            return -1;
        }
        return kill(parent, SIGCONT);
    }
    if (is("read_stdout")) {
        char byte;
        return syscall(SYS_read, STDOUT_FILENO, &byte, 1);
    }
    if (is("abort")) abort();
    if (is("status")) return 0;  // nothing: the test reads the ended helper's credentials
    errno = ENOENT;              // no such attempt
    return -1;
}

}  // namespace

// The C library's declaration names its parameters with reserved names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int getnameinfo(const sockaddr* /*address*/, socklen_t /*length*/, char* host, socklen_t host_size,
                           char* /*service*/, socklen_t /*service_size*/, int /*flags*/) {
    const char* name = std::getenv("DAEMON_HELPER_ATTEMPT");
    if (name == nullptr) name = "";
    if (std::strcmp(name, "capabilities") == 0) {
        read_capabilities(host, host_size);
        return 0;
    }
    if (std::strcmp(name, "dumpable") == 0) {
        std::snprintf(host, host_size, "dumpable %d", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        return 0;
    }
    errno = 0;
    const long result = attempt(name);
    std::snprintf(host, host_size, "%d", result < 0 ? errno : 0);
    return 0;
}
