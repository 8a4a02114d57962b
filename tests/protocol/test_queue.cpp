// The pending-request queue and how a link uses it.
#include "support/ProtocolFixture.h"

namespace {

using namespace testframes;

class Queue : public ProtocolFixture {
protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        UseFixedNonce(0);
        m_session.m_nLinkKind = LINK_SERIAL;
        m_session.SyncState(1);
    }
    Bytes AnswerTo(const BYTE* sent) {
        if (sent[OFF_SUBJECT] == SUBJ_VERSION)
            return Reply(RSP_DATA, LINK_SERIAL, SUBJ_VERSION, 1, VersionPayload("QZ-DV1.02"));
        return Reply(RSP_DATA, LINK_SERIAL, SUBJ_STATE, 1, Payload15({0, 1}));
    }
};

TEST_F(Queue, RequestsGoOutInOrderBeforePolls) {
    QueueRequest(SUBJ_VERSION);
    QueueRequest(SUBJ_STATE);
    std::vector<std::pair<BYTE, BYTE>> sent; // subject, poll flag
    for (int i = 0; i < 3; ++i) {
        PrepareFrame();
        sent.emplace_back(m_session.m_bySerialSendBuf[OFF_SUBJECT],
                          m_session.m_bySerialSendBuf[BK_POLL]);
        ASSERT_EQ(FeedByteByByte(LINK_SERIAL, AnswerTo(m_session.m_bySerialSendBuf)), 1);
    }
    EXPECT_EQ(sent, (std::vector<std::pair<BYTE, BYTE>>{
                        {SUBJ_VERSION, 0}, {SUBJ_STATE, 0}, {SUBJ_STATE, 1}}));
    EXPECT_EQ(m_command.HasRequest(), 0);
}

TEST_F(Queue, CopiedRequestCarriesItsBookkeeping) {
    QueueRequest(SUBJ_VERSION);
    ASSERT_EQ(m_command.CopyFirstRequest(m_session.m_bySerialSendBuf), 1);
    EXPECT_EQ(m_session.m_bySerialSendBuf[BK_QUEUED], 1);
    EXPECT_EQ(m_session.m_bySerialSendBuf[BK_READY], 1);
    EXPECT_EQ(m_session.m_bySerialSendBuf[BK_POLL], 0);
    EXPECT_EQ(m_session.m_bySerialSendBuf[BK_END_COPY], 0xAA);
    EXPECT_EQ(m_command.RequestCount(), 1u) << "copying leaves the request first in the queue";
}

TEST_F(Queue, RejectedRequestStaysFirstAndGoesOutAgain) {
    QueueRequest(SUBJ_VERSION);
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_SERIAL, Reply(RSP_REJECT, LINK_SERIAL, SUBJ_VERSION, 1, Payload15({}))), 0);
    EXPECT_EQ(m_command.RequestCount(), 1u);
    m_command.ResetBuffers(LINK_SERIAL, 0); // the link's retry clears the receive buffer
    EXPECT_EQ(m_session.m_bySerialSendBuf[OFF_SUBJECT], SUBJ_VERSION)
        << "the frame in flight is still there";
    EXPECT_EQ(Feed(LINK_SERIAL, AnswerTo(m_session.m_bySerialSendBuf)), 1);
    EXPECT_EQ(m_command.RequestCount(), 0u);
}

TEST_F(Queue, EmptyQueueOperationsChangeNothing) {
    BYTE buffer[FRAME_BUF_SIZE];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    EXPECT_EQ(m_command.HasRequest(), 0);
    EXPECT_EQ(m_command.CopyFirstRequest(buffer), 0);
    EXPECT_TRUE(
        std::all_of(std::begin(buffer), std::end(buffer), [](BYTE b) { return b == 0xEE; }));
    m_command.DropFirstRequest();
    EXPECT_EQ(m_command.HasRequest(), 0);
}

TEST_F(Queue, NullElementIsSkipped) {
    m_command.m_queue.push_back(nullptr);
    BYTE buffer[FRAME_BUF_SIZE] = {};
    EXPECT_EQ(m_command.HasRequest(), 1);
    EXPECT_EQ(m_command.CopyFirstRequest(buffer), 0);
    m_command.DropFirstRequest();
    EXPECT_EQ(m_command.HasRequest(), 0);
}

TEST_F(Queue, ResetAndDropGivesUpTheFrameInFlight) {
    QueueRequest(SUBJ_VERSION);
    QueueRequest(SUBJ_STATE);
    PrepareFrame();
    m_session.m_bySerialRecvBuf[BK_RETRY] = 4;
    m_command.ResetAndDrop(LINK_SERIAL);
    EXPECT_EQ(m_command.RequestCount(), 1u);
    EXPECT_EQ(m_session.m_bySerialRecvBuf[BK_RETRY], 0);
    EXPECT_EQ(m_session.m_bySerialSendBuf[OFF_CMD], 0);
    PrepareFrame();
    EXPECT_EQ(m_session.m_bySerialSendBuf[OFF_SUBJECT], SUBJ_STATE);
}

TEST_F(Queue, ClearRequestsEmptiesQueueAndCurrentLinksBuffers) {
    QueueRequest(SUBJ_VERSION);
    QueueRequest(SUBJ_STATE);
    PrepareFrame();
    Feed(LINK_SERIAL, Bytes{0x5A, 0x5A, 0x5A, 0xAE, 0x53});
    m_command.ClearRequests();
    EXPECT_EQ(m_command.HasRequest(), 0);
    for (std::size_t i = 0; i < FRAME_BUF_SIZE; ++i)
        ASSERT_EQ(m_session.m_bySerialRecvBuf[i], 0) << i;
    Bytes header = {0x5A, 0x5A, 0x5A, 0xAE};
    header.resize(FRAME_BUF_SIZE, 0);
    EXPECT_EQ(Bytes(m_session.m_bySerialSendBuf, m_session.m_bySerialSendBuf + FRAME_BUF_SIZE),
              header)
        << "only the header is left, bookkeeping included";
}

TEST_F(Queue, DestroyingTheSessionFreesQueuedRequests) {
    // Run under AddressSanitizer's leak check: queued requests must not leak.
    auto session = std::make_unique<CSession>();
    session->m_command.AddRequest(session->CreateRequest(CMD_QUERY, SUBJ_VERSION, 1));
    EXPECT_EQ(session->m_command.RequestCount(), 1u);
    EXPECT_EQ(m_command.RequestCount(), 0u) << "another session's queue";
    session.reset();
}

} // namespace
