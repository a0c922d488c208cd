// For the kernel layer itself: system calls that a signal may interrupt.
#pragma once
#include <cerrno>

namespace kernel {

// Makes the call again while it fails with EINTR: interrupted before it did
// anything, it is made again from the start (an open, a truncation, a
// commit; a network file system can interrupt any of them). Not for close,
// which lets go of the descriptor even when it answers EINTR.
template <typename Call>
auto Restarted(Call call) {
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) return r;
    }
}

} // namespace kernel
