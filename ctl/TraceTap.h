// kx507ctl --trace: every tapped frame as one decoded line on a descriptor
// (standard error), written whole so that lines from two threads never mix.
#pragma once

#include "protocol/FrameTap.h"

class CTraceTap final : public IFrameTap {
public:
    explicit CTraceTap(int fd) : m_fd(fd) {}
    void OnFrame(const TappedFrame& frame) override;

private:
    int m_fd;
};
