/*
 * Keeps one device's protocol state and builds its outgoing frames. Each link kind has its own
 * send and receive buffer, and InitProtocolState zeroes the state and rebuilds every buffer's
 * header. BuildPollFrame and CreateRequest fill in a frame's fields, then FinishFrame adds the
 * nonce, the check byte and the end markers, so the length byte must already be set. The Post
 * helpers forward to the main target only while one is installed.
 */
#include "Session.h"

#include <cstring>

CSession::CSession() : m_strSoftSeries("QZ-SV1"), m_command(*this) {
    InitProtocolState();
}

// A callable from CurrentNonceSource wins; otherwise the engine's output is masked to 31 bits, so
// the result is never negative.
int CSession::NextNonce() {
    if (NonceSource source = CurrentNonceSource())
        return source();
    return static_cast<int>(m_nonceEngine() & 0x7FFFFFFF);
}

// Kinds 1 to 3 map to their own buffers; any other kind, LINK_NONE included, gets nullptr.
BYTE* CSession::SendBufFor(int kind) {
    switch (kind) {
    case LINK_SERIAL:
        return m_bySerialSendBuf;
    case LINK_USB:
        return m_byUsbSendBuf;
    case LINK_NET:
        return m_byNetSendBuf;
    default:
        return nullptr;
    }
}

BYTE* CSession::RecvBufFor(int kind) {
    switch (kind) {
    case LINK_SERIAL:
        return m_bySerialRecvBuf;
    case LINK_USB:
        return m_byUsbRecvBuf;
    case LINK_NET:
        return m_byNetRecvBuf;
    default:
        return nullptr;
    }
}

// Only the host flag starts set, in m_byCurState[1] and m_byVersion[14]. m_byRecvState stays all
// zero, so the first BuildPollFrame sees byte [1] differ (1 against 0) and sends a set-state frame
// rather than a query.
void CSession::InitProtocolState() {
    m_nLinkKind = LINK_NONE;
    std::memset(m_byCurState, 0, sizeof m_byCurState);
    std::memset(m_byRecvState, 0, sizeof m_byRecvState);
    std::memset(m_byVersion, 0, sizeof m_byVersion);
    m_bSwitchPending = 0;
    m_byCurState[0] = 0;
    m_byCurState[1] = 1;
    m_byVersion[14] = 1;
    InitFrameBuffers();
}

// The loop relies on the three kinds being consecutive values. Each receive buffer is wholly
// zeroed; each send buffer gets only the sync header.
void CSession::InitFrameBuffers() {
    for (int kind = LINK_SERIAL; kind <= LINK_NET; ++kind) {
        BYTE* send = SendBufFor(kind);
        std::memset(send, 0, FRAME_BUF_SIZE);
        send[0] = send[1] = send[2] = SYNC_BYTE;
        send[3] = HEADER_END;
        std::memset(RecvBufFor(kind), 0, FRAME_BUF_SIZE);
    }
}

void CSession::ClearRecvBuffer() {
    // The USB link clears its buffer through ResetBuffers instead.
    if (m_nLinkKind == LINK_SERIAL)
        std::memset(m_bySerialRecvBuf, 0, FRAME_BUF_SIZE);
    else if (m_nLinkKind == LINK_NET)
        std::memset(m_byNetRecvBuf, 0, FRAME_BUF_SIZE);
}

// The nonce is cut to 0..100 even when the raw value is negative: -5 gives -5 % 101 = -5, then (-5
// + 101) % 101 = 96. FrameCheck runs after the nonce is stored. The check byte and FRAME_END land
// after the payload only when both fit in the buffer. The fixed back copies and the ready mark are
// always written, and the result is always 1.
int CSession::FinishFrame(BYTE* p) {
    const int raw = NextNonce();
    p[OFF_NONCE] = static_cast<BYTE>(((raw % 101) + 101) % 101);
    const std::size_t n = p[OFF_LENGTH];
    const BYTE x = FrameCheck(p);
    if (OFF_PAYLOAD + n + 1 < FRAME_BUF_SIZE) {
        p[OFF_PAYLOAD + n] = x;
        p[OFF_PAYLOAD + n + 1] = FRAME_END;
    }
    p[BK_CHECK_COPY] = x;
    p[BK_END_COPY] = FRAME_END;
    p[BK_READY] = 1;
    return 1;
}

// A nonzero toRecv records the shown state as already exchanged. Zero throws away unsent changes
// by restoring the last exchanged state.
void CSession::SyncState(int toRecv) {
    if (toRecv)
        std::memcpy(m_byRecvState, m_byCurState, STATE_SIZE);
    else
        std::memcpy(m_byCurState, m_byRecvState, STATE_SIZE);
}

// Returns 0 while no link is open. Each differing byte is copied into m_byRecvState as the payload
// is written, so it counts as sent. With cur {2,1} and recv {1,1}, this poll sends set-state; the
// next poll, with no new click, sends a query.
int CSession::BuildPollFrame() {
    BYTE* p = SendBufFor(m_nLinkKind);
    if (!p)
        return 0;
    p[OFF_LINK] = static_cast<BYTE>(m_nLinkKind);
    p[OFF_RESERVED] = 0;
    p[BK_POLL] = 1;
    p[OFF_CMD] = CMD_SET_STATE;
    p[OFF_ECHO] = 0;
    p[OFF_SUBJECT] = SUBJ_STATE;
    p[OFF_LENGTH] = REQUEST_LENGTH;
    bool changed = false;
    for (std::size_t i = 0; i < STATE_SIZE; ++i) {
        if (m_byCurState[i] != m_byRecvState[i]) {
            m_byRecvState[i] = m_byCurState[i];
            changed = true;
        }
        p[OFF_PAYLOAD + i] = m_byCurState[i];
    }
    if (changed) {
        p[OFF_ARG] = 1;
    } else {
        // Nothing to send: clicks that cancelled each other out before this
        // poll leave no switch to wait for. A mark left standing would hide
        // the device's own reports and later send the old path back to it.
        m_bSwitchPending = 0;
        p[OFF_CMD] = CMD_QUERY;
        p[OFF_SUBJECT] = SUBJ_STATE;
        p[OFF_ARG] = 1;
        p[OFF_LENGTH] = REQUEST_LENGTH;
        std::memset(p + OFF_PAYLOAD, 0, STATE_SIZE);
    }
    FinishFrame(p);
    p[BK_END_COPY] = FRAME_END;
    return 1;
}

// The frame starts from CSendData's blank header. Only CMD_QUERY sets the length; for any other
// command OFF_LENGTH stays 0 from the constructor, so FinishFrame puts the check byte right at
// OFF_PAYLOAD. The caller owns the result.
std::unique_ptr<CSendData> CSession::CreateRequest(BYTE command, BYTE subject, BYTE arg) {
    auto request = std::make_unique<CSendData>();
    BYTE* p = request->m_byFrame;
    p[OFF_LINK] = static_cast<BYTE>(m_nLinkKind & 0xFF);
    p[OFF_RESERVED] = 0;
    p[OFF_CMD] = command;
    p[OFF_ECHO] = 0;
    p[OFF_SUBJECT] = subject;
    p[OFF_ARG] = arg;
    if (command == CMD_QUERY) {
        p[OFF_LENGTH] = REQUEST_LENGTH;
        std::memset(p + OFF_PAYLOAD, 0, STATE_SIZE);
    }
    FinishFrame(p);
    return request;
}

// Reads the atomic target; when none is set, the message is dropped silently.
void CSession::PostToMain(UINT message, WPARAM wParam, LPARAM lParam) {
    if (IMessageTarget* target = m_pMainDlg.load())
        target->PostMessage(message, wParam, lParam);
}

void CSession::PostBoxToMain(const std::string& caption, const std::string& text, BoxIcon icon) {
    if (IMessageTarget* target = m_pMainDlg.load())
        target->PostBox(caption, text, icon);
}

void CSession::NotifyReplyToMain(BYTE command, BYTE subject, bool queued) {
    if (IMessageTarget* target = m_pMainDlg.load())
        target->OnReply(command, subject, queued);
}
