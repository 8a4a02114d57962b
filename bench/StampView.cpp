#include "StampView.h"

void CStampView::SetLinkButton(int, int, bool) {}

void CStampView::SetGroupColor(int, COLORREF) {}

void CStampView::SetProgressRange(int, int) {}

void CStampView::SetProgressPos(int pos) {
    progress = pos;
    if (pos == PROGRESS_CONNECTED)
        progressFullAt = BenchClock::now();
}

void CStampView::ShowSwitchState(int path) {
    face = path;
    stateShownAt = BenchClock::now();
}

void CStampView::ShowSwitchTarget(int path) {
    face = path;
}

void CStampView::ShowMessage(const std::string& text) {
    ++messages;
    lastMessage = text;
}
