#include "DeviceReport.h"

#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"

#include <mutex>

std::string DeviceVersionText() {
    std::string text;
    std::lock_guard<CCriticalSection> lock(g_csComm);
    for (std::size_t i = 0; i < STATE_SIZE - 1 && g_byVersion[i] != 0; ++i) {
        const BYTE b = g_byVersion[i];
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
    }
    return text;
}

bool DeviceVersionHost() {
    std::lock_guard<CCriticalSection> lock(g_csComm);
    return g_byVersion[14] != 0;
}

void DeviceReportedState(int& path, bool& host) {
    std::lock_guard<CCriticalSection> lock(g_csComm);
    path = g_byRecvState[0] != 0 ? 1 : 0;
    host = g_byRecvState[1] != 0;
}
