#include "HeadlessView.h"

void CHeadlessView::ShowSwitchState(int path) {
    m_shownPath = path;
    if (m_onState)
        m_onState(path);
}
