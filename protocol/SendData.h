// One queued request, and the queue of requests that wait for a reply.
#pragma once

#include "FrameBuffers.h"

#include <deque>
#include <memory>

class CSendData {
public:
    // Zeroed frame with the header 5A 5A 5A AE and EndCopy 0xAA.
    CSendData();
    virtual ~CSendData() = default;

    BYTE m_byFrame[FRAME_BUF_SIZE];
};

// Oldest first. The queue owns its requests.
using CSendDataQueue = std::deque<std::unique_ptr<CSendData>>;
