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
    m_session.m_nLinkKind = LINK_SERIAL;
    auto request = m_session.CreateRequest(CMD_QUERY, SUBJ_VERSION, 1);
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
    m_session.m_nLinkKind = LINK_SERIAL;
    UseFixedNonce(0x2A);
    auto request = m_session.CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
    const BYTE* f = request->m_byFrame;
    EXPECT_EQ(f[OFF_NONCE], 0x2A);
    EXPECT_EQ(f[27], 0x85);
    EXPECT_EQ(f[28], 0xAA);
}

TEST_F(Frames, CheckByteCoversCommandThroughPayloadForEveryLink) {
    for (int kind : {LINK_SERIAL, LINK_USB, LINK_NET}) {
        m_session.m_nLinkKind = kind;
        UseFixedNonce(77);
        auto request = m_session.CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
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
    m_session.m_nLinkKind = LINK_NET;
    int seenMax = 0;
    for (int i = 0; i < 5000; ++i) {
        auto request = m_session.CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
        ASSERT_LE(request->m_byFrame[OFF_NONCE], 100);
        seenMax = std::max<int>(seenMax, request->m_byFrame[OFF_NONCE]);
    }
    EXPECT_GT(seenMax, 50) << "nonces should spread over the range";
    // 0 to 100, both ends included: the source's number modulo 101.
    const struct {
        int raw;
        int nonce;
    } cases[] = {{0, 0},
                 {57, 57},
                 {100, 100},
                 {101, 0},
                 {202, 0},
                 {-1, 100},
                 {2147483647, 2147483647 % 101}};
    for (const auto& c : cases) {
        UseFixedNonce(c.raw);
        auto request = m_session.CreateRequest(CMD_QUERY, SUBJ_STATE, 1);
        EXPECT_EQ(request->m_byFrame[OFF_NONCE], c.nonce) << c.raw;
    }
}

TEST_F(Frames, PollIsAQueryUntilTheWantedStateChanges) {
    m_session.m_nLinkKind = LINK_NET;
    m_session.SyncState(1);
    ASSERT_EQ(m_session.BuildPollFrame(), 1);
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_QUERY);
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_SUBJECT], SUBJ_STATE);
    EXPECT_EQ(m_session.m_byNetSendBuf[BK_POLL], 1);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(m_session.m_byNetSendBuf[OFF_PAYLOAD + i], 0);

    // A click: the next poll carries the whole wanted state as a set.
    m_session.m_byCurState[0] = 1;
    m_session.m_byCurState[7] = 0x33;
    m_command.ResetBuffers(LINK_NET, 1);
    m_session.BuildPollFrame();
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_SET_STATE);
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_ARG], 1);
    EXPECT_EQ(std::memcmp(m_session.m_byNetSendBuf + OFF_PAYLOAD, m_session.m_byCurState, 15), 0);
    EXPECT_EQ(std::memcmp(m_session.m_byRecvState, m_session.m_byCurState, 15), 0);
    EXPECT_EQ(m_session.m_byNetSendBuf[27], FrameCheck(m_session.m_byNetSendBuf));
    EXPECT_EQ(m_session.m_byNetSendBuf[28], 0xAA);

    // With no further change the poll is a query again.
    m_command.ResetBuffers(LINK_NET, 1);
    m_session.BuildPollFrame();
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_QUERY);
}

// A switch stays pending from the click until the device acknowledges the
// set it causes. Clicks that cancel each other out before the next poll cause
// none, and that poll, a query, ends the wait.
TEST_F(Frames, PollWithNothingToSendEndsAPendingSwitch) {
    m_session.m_nLinkKind = LINK_NET;
    m_session.SyncState(1);
    m_session.m_byCurState[0] = 1; // one click
    m_session.m_bSwitchPending = 1;
    m_session.BuildPollFrame();
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_SET_STATE);
    EXPECT_EQ(m_session.m_bSwitchPending, 1) << "waits for the acknowledgement";

    m_command.ResetBuffers(LINK_NET, 1);
    m_session.SyncState(1);
    m_session.m_byCurState[0] ^= 1; // two clicks between two polls
    m_session.m_byCurState[0] ^= 1;
    m_session.BuildPollFrame();
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_QUERY);
    EXPECT_EQ(m_session.m_bSwitchPending, 0);
}

TEST_F(Frames, PollUsesTheCurrentLinksBufferOnly) {
    m_session.m_nLinkKind = LINK_USB;
    m_session.BuildPollFrame();
    EXPECT_EQ(m_session.m_byUsbSendBuf[OFF_LINK], LINK_USB);
    EXPECT_EQ(m_session.m_bySerialSendBuf[OFF_CMD], 0);
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_CMD], 0);
}

TEST_F(Frames, SendBuffersKeepTheirHeaderThroughEveryReset) {
    for (int kind : {LINK_SERIAL, LINK_USB, LINK_NET}) {
        m_session.m_nLinkKind = kind;
        m_session.BuildPollFrame();
        m_command.ResetBuffers(kind, 1);
        m_command.ClearRequests();
        m_session.InitFrameBuffers();
        m_command.ResetAndDrop(kind);
        const BYTE* send = m_session.SendBufFor(kind);
        EXPECT_EQ(Bytes(send, send + 4), (Bytes{0x5A, 0x5A, 0x5A, 0xAE})) << kind;
        for (std::size_t i = 4; i < FRAME_BUF_SIZE; ++i)
            ASSERT_EQ(send[i], 0) << "kind " << kind << " byte " << i;
    }
}

TEST_F(Frames, InitProtocolStateSetsTheStartValues) {
    m_session.m_nLinkKind = LINK_NET;
    m_session.m_byCurState[0] = 1;
    m_session.m_byCurState[1] = 0;
    m_session.m_byVersion[14] = 0;
    m_session.m_byRecvState[3] = 9;
    m_session.InitProtocolState();
    EXPECT_EQ(m_session.m_nLinkKind, LINK_NONE);
    EXPECT_EQ(m_session.m_byCurState[0], 0);
    EXPECT_EQ(m_session.m_byCurState[1], 1);
    EXPECT_EQ(m_session.m_byVersion[14], 1);
    EXPECT_EQ(m_session.m_byRecvState[3], 0);
}

TEST_F(Frames, SyncStateCopiesInTheGivenDirection) {
    m_session.m_byCurState[4] = 4;
    m_session.SyncState(1);
    EXPECT_EQ(m_session.m_byRecvState[4], 4);
    m_session.m_byRecvState[5] = 5;
    m_session.SyncState(0);
    EXPECT_EQ(m_session.m_byCurState[5], 5);
}

TEST_F(Frames, ClearRecvBufferTouchesSerialAndNetworkOnly) {
    struct Case {
        int kind;
        BYTE* buffer;
        bool cleared;
    } cases[] = {{LINK_SERIAL, m_session.m_bySerialRecvBuf, true},
                 {LINK_USB, m_session.m_byUsbRecvBuf, false},
                 {LINK_NET, m_session.m_byNetRecvBuf, true}};
    for (const auto& c : cases) {
        m_session.m_nLinkKind = c.kind;
        c.buffer[20] = 7;
        m_session.ClearRecvBuffer();
        EXPECT_EQ(c.buffer[20] == 0, c.cleared) << c.kind;
        c.buffer[20] = 0;
    }
}

} // namespace
