// The USB link tests' message target: the shared recording target, plus what
// the USB buffers held when each message was posted.
#pragma once

#include "support/RecordingTarget.h"

#include <mutex>

class CSession;
#include <vector>

namespace usbtest {

struct UsbSnapshot {
    UINT message;
    int retry;   // Retry of the USB send buffer
    int rxError; // RxError of the USB receive buffer
};

// The USB worker and the reply handler post while they hold the session's
// m_csComm, so the bytes read here are the ones the poster saw.
class UsbRecorder : public CRecordingTarget {
public:
    explicit UsbRecorder(const CSession& session) : m_session(session) {}
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Snapshots of the messages `message`, oldest first.
    std::vector<UsbSnapshot> Snapshots(UINT message) const;
    // The messages `message`, oldest first.
    std::vector<PostedMessage> Of(UINT message) const;

private:
    const CSession& m_session;
    mutable std::mutex m_mutex;
    std::vector<UsbSnapshot> m_snapshots;
};

} // namespace usbtest
