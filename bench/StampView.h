// A view for the measurements: it draws nothing and notes when each thing
// was shown. Used on the measuring thread only.
#pragma once

#include "connection/LinkController.h"

#include <chrono>
#include <string>

using BenchClock = std::chrono::steady_clock;

class CStampView final : public IControllerView {
public:
    void SetLinkButton(int kind, int state, bool enabled) override;
    void SetGroupColor(int kind, COLORREF color) override;
    void SetProgressRange(int lower, int upper) override;
    void SetProgressPos(int pos) override;
    void ShowSwitchState(int path) override;
    void ShowSwitchTarget(int path) override;
    void ShowMessage(const std::string& text) override;

    int progress = 0;
    BenchClock::time_point progressFullAt{}; // the bar last reached 2 of 2
    int face = 0;
    BenchClock::time_point stateShownAt{}; // the device's state last put on the face
    int messages = 0;
    std::string lastMessage;
};
