// The frame tap: one observer per session of every frame its links write and
// every complete reply its reassembly builds (whether or not it passes its
// checks). Called from the link workers, often with the session's m_csComm
// held: an observer must be quick, thread-safe and must not take that lock.
// CSession::SetFrameTap sets it, CSession::TapFrame calls it.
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

namespace frametap_detail {
void Deliver(IFrameTap* tap, FrameDirection direction, int linkKind, const std::uint8_t* bytes,
             std::size_t count);
} // namespace frametap_detail
