// What the connection controller shows, kept for owners without a window
// (the headless session): there are no buttons or group frames, only the
// switch face, the progress and the messages matter.
#pragma once

#include "connection/LinkController.h"

#include <string>
#include <vector>

class CHeadlessView final : public IControllerView {
public:
    void SetLinkButton(int, int, bool) override {}
    void SetGroupColor(int, COLORREF) override {}
    void SetProgressRange(int, int) override {}
    void SetProgressPos(int pos) override { m_progress = pos; }
    void ShowSwitchState(int path) override { m_shownPath = path; }
    void ShowSwitchTarget(int path) override { m_shownPath = path; }
    void ShowMessage(const std::string& text) override { m_messages.push_back(text); }

    int Progress() const { return m_progress; }
    int ShownPath() const { return m_shownPath; }
    const std::vector<std::string>& Messages() const { return m_messages; }

private:
    int m_progress = 0;
    int m_shownPath = 0;
    std::vector<std::string> m_messages;
};
