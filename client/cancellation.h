// SPDX-License-Identifier: MIT
// Thread cancellation inside the client. Each call turns it off for its
// whole length, so that no cancellation point inside it (close, read, write,
// epoll_wait, the start) can begin an unwind where none may pass: in a
// destructor, halfway through a state change, with a child not yet known.
// The blocking calls let it back on, as the caller had it, around their
// poll() alone: a cancelled thread unwinds from there, and the request's
// destructor kills and reaps the helper and closes its descriptors.
#pragma once

#include <pthread.h>

namespace daemon_helper::detail {

class cancellation_off {
public:
    cancellation_off() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &caller_state_); }
    ~cancellation_off() { pthread_setcancelstate(caller_state_, nullptr); }
    cancellation_off(const cancellation_off&) = delete;
    cancellation_off& operator=(const cancellation_off&) = delete;

    // Runs `wait` (a cancellation point) with the caller's own state.
    template <typename Wait>
    void as_the_caller_had_it(Wait wait) const {
        pthread_setcancelstate(caller_state_, nullptr);
        wait();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    }

private:
    int caller_state_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace daemon_helper::detail
