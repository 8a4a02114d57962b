#include "FrameBuffers.h"

#include <cstring>
#include <random>

int g_nLinkKind = LINK_NONE;

BYTE g_bySerialSendBuf[FRAME_BUF_SIZE];
BYTE g_bySerialRecvBuf[FRAME_BUF_SIZE];
BYTE g_byUsbSendBuf[FRAME_BUF_SIZE];
BYTE g_byUsbRecvBuf[FRAME_BUF_SIZE];
BYTE g_byNetSendBuf[FRAME_BUF_SIZE];
BYTE g_byNetRecvBuf[FRAME_BUF_SIZE];

BYTE g_byCurState[STATE_SIZE];
BYTE g_byRecvState[STATE_SIZE];
int g_bSwitchPending = 0;
BYTE g_byVersion[STATE_SIZE];

namespace {

NonceSource g_nonceSource = nullptr;

// Callers hold g_csComm (or run before any worker), so one engine is enough.
int DefaultNonce() {
    static std::minstd_rand engine;
    return static_cast<int>(engine() & 0x7FFFFFFF);
}

} // namespace

void SetNonceSource(NonceSource source) {
    g_nonceSource = source;
}

BYTE* SendBufFor(int kind) {
    switch (kind) {
    case LINK_SERIAL:
        return g_bySerialSendBuf;
    case LINK_USB:
        return g_byUsbSendBuf;
    case LINK_NET:
        return g_byNetSendBuf;
    default:
        return nullptr;
    }
}

BYTE* RecvBufFor(int kind) {
    switch (kind) {
    case LINK_SERIAL:
        return g_bySerialRecvBuf;
    case LINK_USB:
        return g_byUsbRecvBuf;
    case LINK_NET:
        return g_byNetRecvBuf;
    default:
        return nullptr;
    }
}

BYTE FrameCheck(const BYTE* frame) {
    const std::size_t last = OFF_PAYLOAD + frame[OFF_LENGTH]; // one past 11+Length
    BYTE x = 0;
    for (std::size_t i = OFF_CMD; i < last && i < FRAME_BUF_SIZE; ++i)
        x ^= frame[i];
    return x;
}

void InitProtocolState() {
    g_nLinkKind = LINK_NONE;
    std::memset(g_byCurState, 0, sizeof g_byCurState);
    std::memset(g_byRecvState, 0, sizeof g_byRecvState);
    std::memset(g_byVersion, 0, sizeof g_byVersion);
    g_bSwitchPending = 0;
    g_byCurState[0] = 0;
    g_byCurState[1] = 1;
    g_byVersion[14] = 1;
    InitFrameBuffers();
}

void InitFrameBuffers() {
    for (int kind = LINK_SERIAL; kind <= LINK_NET; ++kind) {
        BYTE* send = SendBufFor(kind);
        std::memset(send, 0, FRAME_BUF_SIZE);
        send[0] = send[1] = send[2] = SYNC_BYTE;
        send[3] = HEADER_END;
        std::memset(RecvBufFor(kind), 0, FRAME_BUF_SIZE);
    }
}

void ClearRecvBuffer() {
    // The USB link clears its buffer through ResetBuffers instead.
    if (g_nLinkKind == LINK_SERIAL)
        std::memset(g_bySerialRecvBuf, 0, FRAME_BUF_SIZE);
    else if (g_nLinkKind == LINK_NET)
        std::memset(g_byNetRecvBuf, 0, FRAME_BUF_SIZE);
}

int FinishFrame(BYTE* p) {
    const int raw = g_nonceSource ? g_nonceSource() : DefaultNonce();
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

void SyncState(int toRecv) {
    if (toRecv)
        std::memcpy(g_byRecvState, g_byCurState, STATE_SIZE);
    else
        std::memcpy(g_byCurState, g_byRecvState, STATE_SIZE);
}

int BuildPollFrame() {
    BYTE* p = SendBufFor(g_nLinkKind);
    if (!p)
        return 0;
    p[OFF_LINK] = static_cast<BYTE>(g_nLinkKind);
    p[OFF_RESERVED] = 0;
    p[BK_POLL] = 1;
    p[OFF_CMD] = CMD_SET_STATE;
    p[OFF_ECHO] = 0;
    p[OFF_SUBJECT] = SUBJ_STATE;
    p[OFF_LENGTH] = REQUEST_LENGTH;
    bool changed = false;
    for (std::size_t i = 0; i < STATE_SIZE; ++i) {
        if (g_byCurState[i] != g_byRecvState[i]) {
            g_byRecvState[i] = g_byCurState[i];
            changed = true;
        }
        p[OFF_PAYLOAD + i] = g_byCurState[i];
    }
    if (changed) {
        p[OFF_ARG] = 1;
    } else {
        // Nothing to send: clicks that cancelled each other out before this
        // poll leave no switch to wait for. A mark left standing would hide
        // the device's own reports and later send the old path back to it.
        g_bSwitchPending = 0;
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
