#include "DeviceReport.h"

#include "protocol/Session.h"

#include <mutex>

std::string DeviceVersionText(const CSession& session) {
    std::string text;
    std::lock_guard<CCriticalSection> lock(session.m_csComm);
    for (std::size_t i = 0; i < STATE_SIZE - 1 && session.m_byVersion[i] != 0; ++i) {
        const BYTE b = session.m_byVersion[i];
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
    }
    return text;
}

bool DeviceVersionHost(const CSession& session) {
    std::lock_guard<CCriticalSection> lock(session.m_csComm);
    return session.m_byVersion[14] != 0;
}

void DeviceReportedState(const CSession& session, int& path, bool& host) {
    std::lock_guard<CCriticalSection> lock(session.m_csComm);
    path = session.m_byRecvState[0] != 0 ? 1 : 0;
    host = session.m_byRecvState[1] != 0;
}
