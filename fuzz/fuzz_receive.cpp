// Arbitrary reply bytes, in arbitrary chunks, into CCommand::Receive on each
// link. Whatever arrives, the payload must never reach the bookkeeping bytes
// (112 on) of the receive buffer, and a reset must leave the buffers clean.
//
// Input: byte 0 picks the link (bits 0-1), the chunking (bits 2-4), whether a
// queued request is in flight (bit 5) and whether a switch is pending (bit 6);
// byte 1 is the request's nonce; the rest is what the device "sent". A few
// frames are enough (scripts/fuzz.sh bounds the input), and receive.dict
// holds the frame's tokens.
//
// The invariants are checked after every chunk, byte by byte for chunk size
// 1, so they are built without coverage: their own branches would only add
// noise to what libFuzzer learns from, and cost time in every run.
#include "protocol/Session.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__clang__)
#define KX507_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define KX507_NO_COVERAGE
#endif

namespace {

// One session for the whole run; every input starts it afresh. No window:
// nothing is posted.
CSession& Session() {
    static CSession session;
    return session;
}

int g_fixedNonce = 0;
int FixedNonce() {
    return g_fixedNonce;
}

[[noreturn]] void Fail(const char* what, int kind, int index) {
    std::fprintf(stderr, "fuzz_receive: %s (link %d, byte %d)\n", what, kind, index);
    std::abort();
}

// Index of the first non-zero byte of p[from, to), or `to`. The OR over the
// whole range goes first: clean buffers are the rule, and it vectorises.
KX507_NO_COVERAGE std::size_t FirstNonZero(const BYTE* p, std::size_t from, std::size_t to) {
    BYTE any = 0;
    for (std::size_t i = from; i < to; ++i)
        any = static_cast<BYTE>(any | p[i]);
    if (any == 0)
        return to;
    while (p[from] == 0)
        ++from;
    return from;
}

KX507_NO_COVERAGE void CheckSendBuffer(int kind) {
    const BYTE* t = Session().SendBufFor(kind);
    if (t[0] != SYNC_BYTE || t[1] != SYNC_BYTE || t[2] != SYNC_BYTE || t[3] != HEADER_END)
        Fail("send buffer lost its header", kind, 0);
}

// What must hold of a receive buffer between two Receive calls.
KX507_NO_COVERAGE void CheckRecvBuffer(int kind) {
    const BYTE* r = Session().RecvBufFor(kind);
    const std::size_t owned = FirstNonZero(r, BK_AWAIT_REPLY, FRAME_BUF_SIZE);
    if (owned != FRAME_BUF_SIZE)
        Fail("Receive wrote a bookkeeping byte it does not own", kind, static_cast<int>(owned));
    const unsigned count = r[BK_RX_COUNT];
    const unsigned n = r[OFF_LENGTH];
    if (r[BK_RX_SYNCED] == 0) {
        if (count > 2 || r[BK_RX_ERROR] || r[BK_CHECK_COPY] || r[BK_END_COPY])
            Fail("hunting buffer holds more than sync bytes", kind, static_cast<int>(count));
        return;
    }
    if (count < 3)
        Fail("synchronised with fewer than three bytes", kind, static_cast<int>(count));
    if (count > OFF_LENGTH && n > MAX_REPLY_LENGTH) {
        // Oversized: refused at its Length byte, nothing taken after it.
        if (!r[BK_RX_ERROR] || count != OFF_LENGTH + 1)
            Fail("oversized Length was not refused at once", kind, static_cast<int>(n));
        const std::size_t stored = FirstNonZero(r, OFF_PAYLOAD, BK_CHECK_COPY);
        if (stored != BK_CHECK_COPY)
            Fail("oversized frame stored payload", kind, static_cast<int>(stored));
    }
    if (count > OFF_LENGTH && count > n + 14)
        Fail("more bytes taken than the frame has", kind, static_cast<int>(count));
    // The check and terminator copies appear only once their positions were reached.
    const bool haveCheck = count > OFF_LENGTH && count >= n + 13;
    const bool haveEnd = count > OFF_LENGTH && count == n + 14;
    if (r[BK_CHECK_COPY] != 0 && !haveCheck)
        Fail("byte 112 written before the check byte arrived", kind, static_cast<int>(count));
    if (r[BK_END_COPY] != 0 && !haveEnd)
        Fail("byte 113 written before the terminator arrived", kind, static_cast<int>(count));
    // Frame bytes beyond the frame stay zero (the buffer was zero at the reset).
    const std::size_t frameEnd =
        count > OFF_LENGTH ? std::min<std::size_t>(OFF_PAYLOAD + n, count) : count;
    const std::size_t beyond = FirstNonZero(r, frameEnd, BK_CHECK_COPY);
    if (beyond != BK_CHECK_COPY)
        Fail("byte stored beyond the frame", kind, static_cast<int>(beyond));
}

// After a handled reply both buffers of the link are back to their reset state.
KX507_NO_COVERAGE void CheckResetAfterReply(int kind) {
    const std::size_t recv = FirstNonZero(Session().RecvBufFor(kind), 0, FRAME_BUF_SIZE);
    if (recv != FRAME_BUF_SIZE)
        Fail("receive buffer not reset after a handled reply", kind, static_cast<int>(recv));
    const std::size_t send = FirstNonZero(Session().SendBufFor(kind), 4, FRAME_BUF_SIZE);
    if (send != FRAME_BUF_SIZE)
        Fail("send buffer not reset after a handled reply", kind, static_cast<int>(send));
}

// The other links' receive buffers are never touched.
KX507_NO_COVERAGE void CheckOtherLinks(int kind) {
    for (int other = LINK_SERIAL; other <= LINK_NET; ++other) {
        const std::size_t i = FirstNonZero(Session().RecvBufFor(other), 0, FRAME_BUF_SIZE);
        if (other != kind && i != FRAME_BUF_SIZE)
            Fail("another link's receive buffer changed", other, static_cast<int>(i));
    }
}

// What a link does when it may send: the first queued request or a poll.
void PrepareSend(CCommand& command, int kind) {
    if (!command.CopyFirstRequest(Session().SendBufFor(kind)))
        Session().BuildPollFrame();
}

constexpr std::size_t kChunks[8] = {0, 1, 2, 3, 5, 13, 29, 64}; // 0: all at once

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CCommand& command = Session().m_command;
    if (size < 2)
        return 0;
    const int kind = (data[0] & 3) % 3 + 1;
    const std::size_t chunk = kChunks[(data[0] >> 2) & 7];
    const bool queued = (data[0] & 0x20) != 0;
    g_fixedNonce = data[1] % 101;
    SetNonceSource(FixedNonce);

    // A clean start for every input.
    Session().InitProtocolState();
    Session().m_nLinkKind = kind;
    command.ClearRequests();
    Session().m_bSwitchPending = (data[0] & 0x40) ? 1 : 0;
    if (queued) {
        auto request =
            Session().CreateRequest(CMD_QUERY, (data[1] & 1) ? SUBJ_STATE : SUBJ_VERSION, 1);
        request->m_byFrame[BK_QUEUED] = 1;
        command.AddRequest(std::move(request));
    }
    PrepareSend(command, kind);

    const std::uint8_t* bytes = data + 2;
    const std::size_t total = size - 2;
    for (std::size_t pos = 0; pos < total;) {
        const std::size_t n = chunk == 0 ? total : std::min(chunk, total - pos);
        const std::size_t before = command.RequestCount();
        const bool inFlightQueued = Session().SendBufFor(kind)[BK_POLL] == 0;
        const int handled = command.Receive(kind, bytes + pos, static_cast<int>(n));
        pos += n;
        CheckSendBuffer(kind);
        CheckRecvBuffer(kind);
        if (handled == 1) {
            CheckResetAfterReply(kind);
            if (command.RequestCount() != before - (inFlightQueued && before > 0 ? 1 : 0))
                Fail("queue changed other than by the answered request", kind,
                     static_cast<int>(before));
            PrepareSend(command, kind);
        } else if (command.RequestCount() != before) {
            Fail("queue changed without a handled reply", kind, static_cast<int>(before));
        }
    }
    CheckOtherLinks(kind);
    command.ClearRequests();
    SetNonceSource(nullptr);
    return 0;
}
