// Request frames: layout, check byte, nonce, poll versus set.
#include "support/ProtocolFixture.h"

#include "protocol/SendData.h"

#include <cstring>

namespace {

using namespace testframes;

Bytes Wire(const BYTE* frame) {
    return Bytes(frame, frame + FrameLength(frame));
}

class Frames : public ProtocolFixture {
protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        UseFixedNonce(0);
    }
};

TEST_F(Frames, VersionQueryMatchesTheWorkedExample) {
    g_nLinkKind = LINK_SERIAL;
    auto request = CreateRequest(CMD_QUERY, SUBJ_VERSION, 1);
    Bytes expected = {0x5A, 0x5A, 0x5A, 0xAE, 0xA2, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x0F};
    expected.insert(expected.end(), 15, 0x00);
    expected.push_back(0xAC);
    expected.push_back(0xAA);
    EXPECT_EQ(Wire(request->m_byFrame), expected);
    EXPECT_EQ(expected.size(), 29u);
    EXPECT_EQ(request->m_byFrame[BK_CHECK_COPY], 0xAC);
    EXPECT_EQ(request->m_byFrame[BK_END_COPY], 0xAA);
    EXPECT_EQ(request->m_byFrame[BK_READY], 1);
}

TEST_F(Frames, StateQueryWithNonce2AEndsIn85AA) {
    g_nLinkKind = LINK_SERIAL;
    UseFixedNonce(0x2A);
    auto request = CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
    const BYTE* f = request->m_byFrame;
    EXPECT_EQ(f[OFF_NONCE], 0x2A);
    EXPECT_EQ(f[27], 0x85);
    EXPECT_EQ(f[28], 0xAA);
}

TEST_F(Frames, CheckByteCoversCommandThroughPayloadForEveryLink) {
    for (int kind : {LINK_SERIAL, LINK_USB, LINK_NET}) {
        g_nLinkKind = kind;
        UseFixedNonce(77);
        auto request = CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
        const BYTE* f = request->m_byFrame;
        BYTE x = 0;
        for (int i = 4; i <= 26; ++i)
            x ^= f[i];
        EXPECT_EQ(f[OFF_LINK], kind);
        EXPECT_EQ(f[27], x) << "kind " << kind;
    }
}

TEST_F(Frames, NonceStaysWithin0To100) {
    SetNonceSource(nullptr); // the program's own generator
    g_nLinkKind = LINK_NET;
    int seenMax = 0;
    for (int i = 0; i < 5000; ++i) {
        auto request = CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
        ASSERT_LE(request->m_byFrame[OFF_NONCE], 100);
        seenMax = std::max<int>(seenMax, request->m_byFrame[OFF_NONCE]);
    }
    EXPECT_GT(seenMax, 50) << "nonces should spread over the range";
    for (int raw : {100, 101, 202, -1, 2147483647}) {
        UseFixedNonce(raw);
        auto request = CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
        EXPECT_LE(request->m_byFrame[OFF_NONCE], 100) << raw;
    }
}

TEST_F(Frames, PollIsAQueryUntilTheWantedStateChanges) {
    g_nLinkKind = LINK_NET;
    SyncState(1);
    ASSERT_EQ(BuildPollFrame(), 1);
    EXPECT_EQ(g_byNetSendBuf[OFF_CMD], CMD_QUERY);
    EXPECT_EQ(g_byNetSendBuf[OFF_SUBJECT], SUBJ_STATE);
    EXPECT_EQ(g_byNetSendBuf[BK_POLL], 1);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(g_byNetSendBuf[OFF_PAYLOAD + i], 0);

    // A click: the next poll carries the whole wanted state as a set.
    g_byCurState[0] = 1;
    g_byCurState[7] = 0x33;
    m_command.ResetBuffers(LINK_NET, 1);
    BuildPollFrame();
    EXPECT_EQ(g_byNetSendBuf[OFF_CMD], CMD_SET_STATE);
    EXPECT_EQ(g_byNetSendBuf[OFF_ARG], 1);
    EXPECT_EQ(std::memcmp(g_byNetSendBuf + OFF_PAYLOAD, g_byCurState, 15), 0);
    EXPECT_EQ(std::memcmp(g_byRecvState, g_byCurState, 15), 0);
    EXPECT_EQ(g_byNetSendBuf[27], FrameCheck(g_byNetSendBuf));
    EXPECT_EQ(g_byNetSendBuf[28], 0xAA);

    // With no further change the poll is a query again.
    m_command.ResetBuffers(LINK_NET, 1);
    BuildPollFrame();
    EXPECT_EQ(g_byNetSendBuf[OFF_CMD], CMD_QUERY);
}

// A switch stays pending from the click until the device acknowledges the
// set it causes. Clicks that cancel each other out before the next poll cause
// none, and that poll, a query, ends the wait.
TEST_F(Frames, PollWithNothingToSendEndsAPendingSwitch) {
    g_nLinkKind = LINK_NET;
    SyncState(1);
    g_byCurState[0] = 1; // one click
    g_bSwitchPending = 1;
    BuildPollFrame();
    EXPECT_EQ(g_byNetSendBuf[OFF_CMD], CMD_SET_STATE);
    EXPECT_EQ(g_bSwitchPending, 1) << "waits for the acknowledgement";

    m_command.ResetBuffers(LINK_NET, 1);
    SyncState(1);
    g_byCurState[0] ^= 1; // two clicks between two polls
    g_byCurState[0] ^= 1;
    BuildPollFrame();
    EXPECT_EQ(g_byNetSendBuf[OFF_CMD], CMD_QUERY);
    EXPECT_EQ(g_bSwitchPending, 0);
}

TEST_F(Frames, PollUsesTheCurrentLinksBufferOnly) {
    g_nLinkKind = LINK_USB;
    BuildPollFrame();
    EXPECT_EQ(g_byUsbSendBuf[OFF_LINK], LINK_USB);
    EXPECT_EQ(g_bySerialSendBuf[OFF_CMD], 0);
    EXPECT_EQ(g_byNetSendBuf[OFF_CMD], 0);
}

TEST_F(Frames, SendBuffersKeepTheirHeaderThroughEveryReset) {
    for (int kind : {LINK_SERIAL, LINK_USB, LINK_NET}) {
        g_nLinkKind = kind;
        BuildPollFrame();
        m_command.ResetBuffers(kind, 1);
        m_command.ClearRequests();
        InitFrameBuffers();
        m_command.ResetAndDrop(kind);
        const BYTE* send = SendBufFor(kind);
        EXPECT_EQ(Bytes(send, send + 4), (Bytes{0x5A, 0x5A, 0x5A, 0xAE})) << kind;
        for (std::size_t i = 4; i < FRAME_BUF_SIZE; ++i)
            ASSERT_EQ(send[i], 0) << "kind " << kind << " byte " << i;
    }
}

TEST_F(Frames, InitProtocolStateSetsTheStartValues) {
    g_nLinkKind = LINK_NET;
    g_byCurState[0] = 1;
    g_byCurState[1] = 0;
    g_byVersion[14] = 0;
    g_byRecvState[3] = 9;
    InitProtocolState();
    EXPECT_EQ(g_nLinkKind, LINK_NONE);
    EXPECT_EQ(g_byCurState[0], 0);
    EXPECT_EQ(g_byCurState[1], 1);
    EXPECT_EQ(g_byVersion[14], 1);
    EXPECT_EQ(g_byRecvState[3], 0);
}

TEST_F(Frames, SyncStateCopiesInTheGivenDirection) {
    g_byCurState[4] = 4;
    SyncState(1);
    EXPECT_EQ(g_byRecvState[4], 4);
    g_byRecvState[5] = 5;
    SyncState(0);
    EXPECT_EQ(g_byCurState[5], 5);
}

TEST_F(Frames, ClearRecvBufferTouchesSerialAndNetworkOnly) {
    struct Case {
        int kind;
        BYTE* buffer;
        bool cleared;
    } cases[] = {{LINK_SERIAL, g_bySerialRecvBuf, true},
                 {LINK_USB, g_byUsbRecvBuf, false},
                 {LINK_NET, g_byNetRecvBuf, true}};
    for (const auto& c : cases) {
        g_nLinkKind = c.kind;
        c.buffer[20] = 7;
        ClearRecvBuffer();
        EXPECT_EQ(c.buffer[20] == 0, c.cleared) << c.kind;
        c.buffer[20] = 0;
    }
}

} // namespace
