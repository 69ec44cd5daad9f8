// SPDX-License-Identifier: MIT
// The "resolve-address" command: one numeric IPv4 or IPv6 address in, the
// host name that DNS alone gives for it out.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon_helper.h"

namespace {

// Large enough for either family; the IPv4 address field overlays the IPv6
// flow information, which the failed IPv4 parse leaves at zero.
union address_storage {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};
static_assert(sizeof(address_storage) == 28);

}  // namespace

const char* system_error_text(int error_number, char* buffer, std::size_t buffer_size) {
    const int saved_errno = errno;
    const char* text = strerror_r(error_number, buffer, buffer_size);  // GNU form
    errno = saved_errno;
    return text;
}

int serve_resolve_address() {
    const request_token address_token = next_request_token();
    if (!address_token) return status_bad_arguments;
    if (next_request_token()) return status_bad_arguments;

    address_storage address{};

    // Host names come from DNS alone, whatever the system's name-service
    // configuration lists; a failure here leaves the default sources.
    __nss_configure_lookup("hosts", "dns");

#if DAEMON_HELPER_CONFINE
    // The answers that the resolver parses come from the network; the
    // configuration it reads is the machine's own, read before.
    if (const int status = confine_lookup(); status != status_ok) return status;
#endif

    socklen_t address_length;
    if (inet_pton(AF_INET, address_token.get(), &address.v4.sin_addr) == 1) {
        address.v4.sin_family = AF_INET;
        address_length = sizeof address.v4;
    } else if (inet_pton(AF_INET6, address_token.get(), &address.v6.sin6_addr) == 1) {
        address.v6.sin6_family = AF_INET6;
        address_length = sizeof address.v6;
    } else {
        return status_bad_arguments;
    }

    char host_name[NI_MAXHOST];
    const int result =
        getnameinfo(&address.any, address_length, host_name, sizeof host_name, nullptr, 0, NI_NAMEREQD);
    if (result == 0) return finish_answer(std::fputs(host_name, stdout) != EOF);

    if (result == EAI_SYSTEM) {
        const int error_number = errno;  // before any other call can change it
        char error_text[1024];
        std::fprintf(stderr, "getnameinfo() failed: %d (%s), system error: %d (%s)\n", result,
                     gai_strerror(result), error_number,
                     system_error_text(error_number, error_text, sizeof error_text));
    } else {
        std::fprintf(stderr, "getnameinfo() failed: %d (%s)\n", result, gai_strerror(result));
    }
    return status_lookup_failed;
}
