// SPDX-License-Identifier: MIT
// The kernel's PIDFD_GET_INFO request (Linux 6.13; the exit status since
// 6.15), defined here because the C library's and the distribution's kernel
// headers may be older than the kernel. Only the first, fixed part of the
// structure is used: the kernel takes the size from the request number and
// fills what fits.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace daemon_helper::detail {

struct pidfd_info {
    std::uint64_t mask;  // in: what to fill; out: what was filled
    std::uint64_t cgroupid;
    std::uint32_t pid;
    std::uint32_t tgid;
    std::uint32_t ppid;
    std::uint32_t ruid;
    std::uint32_t rgid;
    std::uint32_t euid;
    std::uint32_t egid;
    std::uint32_t suid;
    std::uint32_t sgid;
    std::uint32_t fsuid;
    std::uint32_t fsgid;
    std::int32_t exit_code;  // as wait(2) gives it
};
static_assert(sizeof(pidfd_info) == 64, "the kernel's first published size");
static_assert(offsetof(pidfd_info, pid) == 16 && offsetof(pidfd_info, exit_code) == 60);

constexpr std::uint64_t pidfd_info_pid = 1u << 0;
constexpr std::uint64_t pidfd_info_exit = 1u << 3;
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, pidfd_info);

}  // namespace daemon_helper::detail
