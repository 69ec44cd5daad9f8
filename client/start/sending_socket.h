// SPDX-License-Identifier: MIT
// The sending socket: under a seccomp filter, where pidfd_getfd is refused,
// the child sends its three streams to its fetching thread through a socket
// of the thread's own (see fetching_thread.cpp); the probe (probe.cpp) makes
// the same calls first. Child code, inlined into both.
#pragma once

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "block.h"

namespace daemon_helper::detail {

// How the fetching thread and its leader, the child, hand the streams over
// through `fetcher_tid`, the word the kernel clears when the thread exits.
enum handoff : int {
    thread_running = 1,     // set by the leader before the clone
    address_published = 2,  // the thread's socket is bound: the leader may send
    streams_sent = 3,       // the leader has sent them, or failed to: the thread may look
};

// In a table of its own, still empty: descriptor 0, a datagram socket of
// AF_UNIX bound to a name that the kernel picks and that no other socket
// holds (autobind), which credentials come with.
CHILD_INLINE inline bool bind_receiving_socket(start_block* block) {
    static constexpr int on = 1;
    static constexpr sa_family_t unnamed = AF_UNIX;  // just the family: the kernel names it
    if (raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) != 0 ||
        raw_call(SYS_setsockopt, 0, SOL_SOCKET, SO_PASSCRED, reinterpret_cast<long>(&on), sizeof on) != 0 ||
        raw_call(SYS_bind, 0, reinterpret_cast<long>(&unnamed), sizeof unnamed) != 0)
        return false;
    *static_cast<volatile socklen_t*>(&block->fetcher_address_size) = sizeof block->fetcher_address;
    return raw_call(SYS_getsockname, 0, reinterpret_cast<long>(&block->fetcher_address),
                    reinterpret_cast<long>(&block->fetcher_address_size)) == 0;
}

// A message of one byte, `byte` through `data`, to the name `to` (or from a
// socket, with `to` null) with `size` bytes of `control`. Each field set:
// an aggregate's zeroing may be a call of memset.
CHILD_INLINE inline void one_byte_message(msghdr& message, iovec& data, char& byte, sockaddr_un* to,
                                          socklen_t to_size, void* control, std::size_t size) {
    data.iov_base = &byte;
    data.iov_len = 1;
    message.msg_name = to;
    message.msg_namelen = to_size;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = size;
    message.msg_flags = 0;
}

// One byte to the fetching thread's socket from `sender`, with `control`
// (the streams' SCM_RIGHTS, or nothing).
CHILD_INLINE inline long send_to_fetcher(start_block* block, long sender, void* control, std::size_t size) {
    char byte = 0;
    iovec data;      // NOLINT(cppcoreguidelines-pro-type-member-init): one_byte_message() sets it
    msghdr message;  // NOLINT(cppcoreguidelines-pro-type-member-init): as above
    one_byte_message(message, data, byte, &block->fetcher_address, block->fetcher_address_size, control,
                     size);
    return raw_call(SYS_sendmsg, sender, reinterpret_cast<long>(&message), MSG_NOSIGNAL);
}

// One byte from `fd`, without waiting, with room for `size` bytes of
// `control`; `size` becomes the control's length that came, `flags` the
// message's flags.
CHILD_INLINE inline long receive_from(long fd, void* control, std::size_t& size, int& flags) {
    char byte;
    iovec data;      // NOLINT(cppcoreguidelines-pro-type-member-init): one_byte_message() sets it
    msghdr message;  // NOLINT(cppcoreguidelines-pro-type-member-init): as above
    one_byte_message(message, data, byte, nullptr, 0, control, size);
    const long result = raw_call(SYS_recvmsg, fd, reinterpret_cast<long>(&message), MSG_DONTWAIT);
    size = message.msg_controllen;
    flags = message.msg_flags;
    return result;
}

// The leader's half, in the caller's table: the three streams by SCM_RIGHTS
// from a socket of its own there, closed at once.
CHILD_INLINE inline void send_streams(start_block* block) {
    const long sender = raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) return;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof block->streams)];
    auto* rights = reinterpret_cast<cmsghdr*>(control);
    rights->cmsg_len = CMSG_LEN(sizeof block->streams);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    int* carried = reinterpret_cast<int*>(CMSG_DATA(rights));
    for (int fd = 0; fd < 3; ++fd) carried[fd] = block->streams[fd];
    send_to_fetcher(block, sender, control, sizeof control);
    raw_call(SYS_close, sender);
}

CHILD_INLINE inline void wake(int* word) { raw_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, 1); }

// The thread's half: the streams into its empty table, which holds only the
// socket (0), so that they arrive as 1, 2 and 3. Whatever someone else sent
// to the name meanwhile is no stream: only a message whose credentials the
// kernel gives as this very process is taken (a process cannot claim
// another's pid without CAP_SYS_ADMIN), holding three files and nothing cut
// off. One from elsewhere is noted (foreign_message) and left.
CHILD_INLINE inline bool receive_streams(start_block* block) {
    if (!bind_receiving_socket(block)) return false;
    volatile int& handoff = block->fetcher_tid;
    handoff = address_published;
    wake(&block->fetcher_tid);
    for (int seen; (seen = handoff) == address_published;)
        raw_call(SYS_futex, reinterpret_cast<long>(&block->fetcher_tid), FUTEX_WAIT, seen, 0);

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof block->streams)];
    std::size_t control_size = sizeof control;
    int flags = 0;
    // The leader has sent by now, or never will: no waiting.
    if (receive_from(0, control, control_size, flags) != 1 || (flags & MSG_CTRUNC) != 0) return false;
    bool from_this_process = false, three_streams = false;
    for (std::size_t at = 0; at + sizeof(cmsghdr) <= control_size;) {
        const auto* header = reinterpret_cast<const cmsghdr*>(control + at);
        if (header->cmsg_len < sizeof(cmsghdr)) break;
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            const auto* sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
            from_this_process = sender->pid == raw_call(SYS_getpid);
        }
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(sizeof block->streams)) {
            const int* arrived = reinterpret_cast<const int*>(CMSG_DATA(header));
            three_streams = arrived[0] == 1 && arrived[1] == 2 && arrived[2] == 3;
        }
        at += CMSG_ALIGN(header->cmsg_len);
    }
    if (!from_this_process) *static_cast<volatile bool*>(&block->foreign_message) = true;
    return from_this_process && three_streams;
}

}  // namespace daemon_helper::detail
