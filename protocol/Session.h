// The protocol state of one device: its frame buffers, the request queue, the
// state bytes and the pending mark, the lock that guards them, the target the
// workers post to, the version texts and the link that is open. The links of
// the device take it by reference; one process may hold many.
#pragma once

#include "Command.h"
#include "FrameBuffers.h"
#include "FrameTap.h"
#include "SendData.h"
#include "platform/Lock.h"
#include "platform/MessageTarget.h"

#include <atomic>
#include <memory>
#include <random>
#include <string>

class CSession {
public:
    CSession(); // state as InitProtocolState leaves it
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // Buffers of a link kind; nullptr for a kind outside 1 to 3.
    BYTE* SendBufFor(int kind);
    BYTE* RecvBufFor(int kind);

    void InitProtocolState(); // the request queue is left as it is
    void InitFrameBuffers();
    void ClearRecvBuffer();
    int FinishFrame(BYTE* frame);
    void SyncState(int toRecv);
    int BuildPollFrame();
    // A finished request frame for the current link (CMD_QUERY only is used).
    std::unique_ptr<CSendData> CreateRequest(BYTE command, BYTE subject, BYTE arg);

    // Post to m_pMainDlg when one is set; a no-op otherwise. Any thread.
    void PostToMain(UINT message, WPARAM wParam, LPARAM lParam);
    void PostBoxToMain(const std::string& caption, const std::string& text, BoxIcon icon);
    void NotifyReplyToMain(BYTE command, BYTE subject, bool queued);

    // The observer of this device's frames; nullptr removes it. It must stay
    // alive as long as a link of this session may call it: set it before a
    // link opens and remove it only while none is open (or never).
    void SetFrameTap(IFrameTap* tap) { m_pFrameTap.store(tap, std::memory_order_release); }
    // What a link calls; without an observer it costs one atomic load.
    void TapFrame(FrameDirection direction, int linkKind, const std::uint8_t* bytes,
                  std::size_t count, WireNote note = WireNote::Frame, std::size_t written = 0) {
        if (IFrameTap* tap = m_pFrameTap.load(std::memory_order_acquire))
            frametap_detail::Deliver(tap, direction, linkKind, bytes, count, note, written);
    }
    bool HasFrameTap() const { return m_pFrameTap.load(std::memory_order_acquire) != nullptr; }

    // The link that is open; 0 while none is. Written by the owner's thread
    // only while no link worker runs.
    int m_nLinkKind = LINK_NONE;

    // Guards everything below but the atomics; taken before a link's own locks.
    mutable CCriticalSection m_csComm;

    BYTE m_bySerialSendBuf[FRAME_BUF_SIZE];
    BYTE m_bySerialRecvBuf[FRAME_BUF_SIZE];
    BYTE m_byUsbSendBuf[FRAME_BUF_SIZE];
    BYTE m_byUsbRecvBuf[FRAME_BUF_SIZE];
    BYTE m_byNetSendBuf[FRAME_BUF_SIZE];
    BYTE m_byNetRecvBuf[FRAME_BUF_SIZE];

    BYTE m_byCurState[STATE_SIZE];  // shown and wanted state: [0] path, [1] host flag
    BYTE m_byRecvState[STATE_SIZE]; // state last exchanged with the device
    int m_bSwitchPending = 0;       // a click waits for the device's acknowledgement
    BYTE m_byVersion[STATE_SIZE];   // payload of the last version reply; [14] host flag
    std::string m_strSoftSeries;    // rebuilt from every version reply

    // The owner's message target: set before any link can open.
    std::atomic<IMessageTarget*> m_pMainDlg{nullptr};

    // The protocol handler and its request queue.
    CCommand m_command;

private:
    int NextNonce();

    std::minstd_rand m_nonceEngine; // used under m_csComm (or before any worker)
    std::atomic<IFrameTap*> m_pFrameTap{nullptr};
};
