#include "UsbTestSupport.h"

#include "protocol/Session.h"

namespace usbtest {

void UsbRecorder::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_snapshots.push_back(UsbSnapshot{message, m_session.m_byUsbSendBuf[BK_RETRY],
                                          m_session.m_byUsbRecvBuf[BK_RX_ERROR]});
    }
    CRecordingTarget::PostMessage(message, wParam, lParam);
}

std::vector<UsbSnapshot> UsbRecorder::Snapshots(UINT message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<UsbSnapshot> out;
    for (const UsbSnapshot& s : m_snapshots)
        if (s.message == message)
            out.push_back(s);
    return out;
}

std::vector<PostedMessage> UsbRecorder::Of(UINT message) const {
    std::vector<PostedMessage> out;
    for (const PostedMessage& m : Messages())
        if (m.message == message)
            out.push_back(m);
    return out;
}

} // namespace usbtest
