// The frame tap: one observer per session of what crosses the wire: every
// frame its links write (after the write, with its fate), every complete reply
// its reassembly builds (whether or not it passes its checks), and the bytes
// that make no reply (noise, bytes after a reply, a refused reply). Called from the link workers,
// often with the session's m_csComm held: an observer must be quick, thread-safe and must not take
// that lock. CSession::SetFrameTap sets it, CSession::TapFrame calls it.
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
    WireNote note = WireNote::Frame;
    std::size_t written = 0; // of a WritePartial frame
};

class IFrameTap {
public:
    virtual ~IFrameTap() = default;
    virtual void OnFrame(const TappedFrame& frame) = 0;
};

namespace frametap_detail {
void Deliver(IFrameTap* tap, FrameDirection direction, int linkKind, const std::uint8_t* bytes,
             std::size_t count, WireNote note, std::size_t written);
} // namespace frametap_detail
