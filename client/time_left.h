// SPDX-License-Identifier: MIT
// How long until a time point, as poll() and epoll_wait() take it.
#pragma once

#include <algorithm>
#include <climits>

#include "daemon_helper/client.h"

namespace daemon_helper::detail {

// Milliseconds from now to `until`, rounded up, within 0 and INT_MAX.
inline int milliseconds_until(clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace daemon_helper::detail
