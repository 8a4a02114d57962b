// A frame tap for the link tests: what crossed the wire, in order, with the
// fate of each write and the words the traffic trace gives it.
#pragma once

#include "protocol/FrameBuffers.h"
#include "protocol/FrameDecode.h"
#include "protocol/FrameTap.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class WireRecorder final : public IFrameTap {
public:
    struct Seen {
        FrameDirection direction;
        WireNote note;
        BYTE command;
        std::string text; // as DescribeWire gives it
        std::chrono::steady_clock::time_point at;
    };
    void OnFrame(const TappedFrame& f) override {
        Seen seen{f.direction, f.note, f.count > OFF_CMD ? f.bytes[OFF_CMD] : BYTE{0},
                  DescribeWire(f.bytes, f.count, f.direction, f.note, f.written),
                  std::chrono::steady_clock::now()};
        std::lock_guard<std::mutex> lock(m_lock);
        m_seen.push_back(std::move(seen));
    }
    std::vector<Seen> Frames() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    bool Has(FrameDirection direction, WireNote note) const { return Count(direction, note) > 0; }
    std::size_t Count(FrameDirection direction, WireNote note) const {
        const std::vector<Seen> seen = Frames();
        return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
            return s.direction == direction && s.note == note;
        }));
    }

private:
    mutable std::mutex m_lock;
    std::vector<Seen> m_seen;
};
