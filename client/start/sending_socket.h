// SPDX-License-Identifier: MIT
// The sending socket: under a seccomp filter, where pidfd_getfd is refused,
// the child sends its three streams to its fetching thread through a socket
// of the thread's own (see fetching_thread.cpp); the probe (probe.cpp) makes
// the same calls first. Child code, inlined into both.
//
// Both names are abstract and seen by every process of the network
// namespace (/proc/net/unix), so no other process may jam, slow or outlive
// the handoff: the thread's socket is connected to the leader's, so that the
// kernel refuses every other sender (EPERM), and nothing waits on a socket:
// the send and the receive are non-blocking, and a start whose message does
// not arrive, or finds another's first, copies its table instead.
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
    address_published = 2,  // the thread's socket is connected: the leader may send
    streams_sent = 3,       // the leader has sent them, or failed to: the thread may look
};

// The leader's socket, in the caller's table: a datagram socket of AF_UNIX
// bound to a name that the kernel picks (autobind), which the thread's
// connects to; its descriptor, or -errno.
CHILD_INLINE inline long bind_sending_socket(start_block* block) {
    static constexpr sa_family_t unnamed = AF_UNIX;  // just the family: the kernel names it
    const long sender = raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) return sender;
    *static_cast<volatile socklen_t*>(&block->sender_address_size) = sizeof block->sender_address;
    long result = raw_call(SYS_bind, sender, reinterpret_cast<long>(&unnamed), sizeof unnamed);
    if (result == 0)
        result = raw_call(SYS_getsockname, sender, reinterpret_cast<long>(&block->sender_address),
                          reinterpret_cast<long>(&block->sender_address_size));
    if (result == 0) return sender;
    raw_call(SYS_close, sender);
    return result;
}

// The thread's, in a table of its own, still empty: descriptor 0, a
// datagram socket that credentials come with, connected to the leader's
// (which names it, as autobind does), so that no other socket may send to
// it.
CHILD_INLINE inline bool connect_receiving_socket(start_block* block) {
    static constexpr int on = 1;
    if (raw_call(SYS_socket, AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) != 0 ||
        raw_call(SYS_setsockopt, 0, SOL_SOCKET, SO_PASSCRED, reinterpret_cast<long>(&on), sizeof on) != 0 ||
        raw_call(SYS_connect, 0, reinterpret_cast<long>(&block->sender_address),
                 block->sender_address_size) != 0)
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
// (the streams' SCM_RIGHTS, or nothing), without waiting: a queue that is
// full (of messages that came before the thread's socket was connected) is
// a start that copies instead.
CHILD_INLINE inline long send_to_fetcher(start_block* block, long sender, void* control, std::size_t size) {
    char byte = 0;
    iovec data;      // NOLINT(cppcoreguidelines-pro-type-member-init): one_byte_message() sets it
    msghdr message;  // NOLINT(cppcoreguidelines-pro-type-member-init): as above
    one_byte_message(message, data, byte, &block->fetcher_address, block->fetcher_address_size, control,
                     size);
    return raw_call(SYS_sendmsg, sender, reinterpret_cast<long>(&message), MSG_NOSIGNAL | MSG_DONTWAIT);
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

// The leader's half, in the caller's table: the three streams (and the
// step's report) by SCM_RIGHTS from its socket. A send that another
// process's messages stood in the way of is noted (foreign_message).
CHILD_INLINE inline void send_streams(start_block* block, long sender) {
    const auto count = static_cast<std::size_t>(carried_count(block));
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    auto* rights = reinterpret_cast<cmsghdr*>(control);
    rights->cmsg_len = CMSG_LEN(count * sizeof(int));
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    int* sent = reinterpret_cast<int*>(CMSG_DATA(rights));
    for (std::size_t i = 0; i < count; ++i) sent[i] = carried(block, static_cast<int>(i));
    if (send_to_fetcher(block, sender, control, CMSG_SPACE(count * sizeof(int))) == -EAGAIN)
        *static_cast<volatile bool*>(&block->foreign_message) = true;
}

CHILD_INLINE inline void wake(int* word) { raw_call(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE, 1); }

// The thread's half: the streams into its empty table, which holds only the
// socket (0), so that they arrive as 1, 2 and 3 (and the report as 4). Whatever someone else sent
// to the name meanwhile is no stream: only a message whose credentials the
// kernel gives as this very process is taken (a process cannot claim
// another's pid without CAP_SYS_ADMIN), holding three files and nothing cut
// off. One from elsewhere, of any size (it came before the socket was
// connected), is noted (foreign_message) and left.
CHILD_INLINE inline bool receive_streams(start_block* block) {
    if (!connect_receiving_socket(block)) return false;
    volatile int& handoff = block->fetcher_tid;
    handoff = address_published;
    wake(&block->fetcher_tid);
    for (int seen; (seen = handoff) == address_published;)
        raw_call(SYS_futex, reinterpret_cast<long>(&block->fetcher_tid), FUTEX_WAIT, seen, 0);

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
    const auto count = static_cast<std::size_t>(carried_count(block));
    std::size_t control_size = sizeof control;
    int flags = 0;
    // The leader has sent by now, or never will: no waiting.
    if (receive_from(0, control, control_size, flags) != 1) return false;
    if ((flags & MSG_CTRUNC) != 0) {  // more than the leader ever sends
        *static_cast<volatile bool*>(&block->foreign_message) = true;
        return false;
    }
    bool from_this_process = false, all_carried = false;
    for (std::size_t at = 0; at + sizeof(cmsghdr) <= control_size;) {
        const auto* header = reinterpret_cast<const cmsghdr*>(control + at);
        if (header->cmsg_len < sizeof(cmsghdr)) break;
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            const auto* sender = reinterpret_cast<const ucred*>(CMSG_DATA(header));
            from_this_process = sender->pid == raw_call(SYS_getpid);
        }
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
            header->cmsg_len == CMSG_LEN(count * sizeof(int))) {
            const int* arrived = reinterpret_cast<const int*>(CMSG_DATA(header));
            all_carried = true;
            for (std::size_t i = 0; i < count; ++i)
                all_carried = all_carried && arrived[i] == static_cast<int>(i) + 1;
        }
        at += CMSG_ALIGN(header->cmsg_len);
    }
    if (!from_this_process) *static_cast<volatile bool*>(&block->foreign_message) = true;
    return from_this_process && all_carried;
}

}  // namespace daemon_helper::detail
