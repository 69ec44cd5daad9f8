// SPDX-License-Identifier: MIT
// The system calls that set a process's groups and ids: where the plain
// ones take 16-bit ids (i386, 32-bit Arm), the 32-bit ones.
#pragma once

#include <sys/syscall.h>

#ifdef SYS_setresuid32
constexpr int set_groups_call = SYS_setgroups32, set_group_ids_call = SYS_setresgid32,
              set_user_ids_call = SYS_setresuid32;
#else
constexpr int set_groups_call = SYS_setgroups, set_group_ids_call = SYS_setresgid,
              set_user_ids_call = SYS_setresuid;
#endif
