// Counts a switcher's answered exchanges (each reply its link assembles) for
// the page and the metrics, and hands every frame on to the trace if there is one.
#pragma once

#include "bridge/web/SwitcherBoard.h"
#include "protocol/FrameTap.h"

#include <string>

class CExchangeTap final : public IFrameTap {
public:
    CExchangeTap(CSwitcherBoard& board, std::string id, IFrameTap* next)
        : m_board(board), m_id(std::move(id)), m_next(next) {}

    void OnFrame(const TappedFrame& frame) override {
        if (frame.direction == FrameDirection::Received && frame.note == WireNote::Frame)
            m_board.CountExchange(m_id);
        if (m_next != nullptr)
            m_next->OnFrame(frame);
    }

private:
    CSwitcherBoard& m_board;
    std::string m_id;
    IFrameTap* m_next;
};
