// What the connection controller shows, kept for owners without a window
// (the command-line tool, the broker bridge): there are no buttons or group
// frames, only the switch face, the progress and the messages matter.
#pragma once

#include "connection/LinkController.h"

#include <functional>
#include <string>
#include <vector>

class CHeadlessView final : public IControllerView {
public:
    void SetLinkButton(int, int, bool) override {}
    void SetGroupColor(int, COLORREF) override {}
    void SetProgressRange(int, int) override {}
    void SetProgressPos(int pos) override { m_progress = pos; }
    void ShowSwitchState(int path) override;
    void ShowSwitchTarget(int path) override { m_shownPath = path; }
    void ShowMessage(const std::string& text) override { m_messages.push_back(text); }

    int Progress() const { return m_progress; }
    int ShownPath() const { return m_shownPath; }
    const std::vector<std::string>& Messages() const { return m_messages; }
    // Called after every device-reported state change.
    void OnStateShown(std::function<void(int path)> callback) { m_onState = std::move(callback); }

private:
    int m_progress = 0;
    int m_shownPath = 0;
    std::vector<std::string> m_messages;
    std::function<void(int)> m_onState;
};
