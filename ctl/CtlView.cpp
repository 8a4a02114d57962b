#include "CtlView.h"

void CCtlView::ShowSwitchState(int path) {
    m_shownPath = path;
    if (m_onState)
        m_onState(path);
}
