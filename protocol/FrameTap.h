// The process-wide frame tap: one observer of every frame a link writes and
// every complete reply the reassembly builds (whether or not it passes its
// checks). Called from the link workers, often with g_csComm held: an
// observer must be quick, thread-safe and must not take g_csComm.
#pragma once

#include "protocol/FrameDecode.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

struct TappedFrame {
    std::chrono::system_clock::time_point when;
    FrameDirection direction;
    int linkKind; // 1 serial, 2 USB, 3 network
    const std::uint8_t* bytes;
    std::size_t count;
};

class IFrameTap {
public:
    virtual ~IFrameTap() = default;
    virtual void OnFrame(const TappedFrame& frame) = 0;
};

// Sets the observer; nullptr removes it. The observer must stay alive as long
// as a link may call it: set it before a link opens and remove it only while
// none is open (or never).
void SetFrameTap(IFrameTap* tap);

namespace frametap_detail {
extern std::atomic<IFrameTap*> g_tap;
void Deliver(IFrameTap* tap, FrameDirection direction, int linkKind, const std::uint8_t* bytes,
             std::size_t count);
} // namespace frametap_detail

// What a link calls; without an observer it costs one atomic load.
inline void TapFrame(FrameDirection direction, int linkKind, const std::uint8_t* bytes,
                     std::size_t count) {
    if (IFrameTap* tap = frametap_detail::g_tap.load(std::memory_order_acquire))
        frametap_detail::Deliver(tap, direction, linkKind, bytes, count);
}
