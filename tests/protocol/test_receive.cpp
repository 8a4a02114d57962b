// Reply reassembly, checks and interpretation.
#include "support/ProtocolFixture.h"

#include "protocol/VersionInfo.h"

#include <cstring>
#include <string>

namespace {

using namespace testframes;

class Receive : public ProtocolFixture {
protected:
    // Fixes the nonce at 0 and selects the network link before syncing state, so each frame
    // PrepareFrame builds carries values that Reply() echoes; tests needing another link or nonce
    // change these themselves.
    void SetUp() override {
        ProtocolFixture::SetUp();
        UseFixedNonce(0);
        m_session.m_nLinkKind = LINK_NET;
        m_session.SyncState(1);
    }
    // A data reply on the state subject with arg 1, whose 15-byte payload starts with path then
    // host; kind lets a reply claim another link than the session's.
    static Bytes StateReply(BYTE path, BYTE host, int kind = LINK_NET) {
        return Reply(RSP_DATA, kind, SUBJ_STATE, 1, Payload15({path, host}));
    }
    // host becomes payload byte 14, and arg 0 makes the receiver answer the query without posting
    // a verdict.
    static Bytes VersionReply(const std::string& text, BYTE host = 1, BYTE arg = 1) {
        return Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, arg, VersionPayload(text, host));
    }
    std::vector<PostedMessage> Posted() const { return m_target.Messages(); }
};

// gtest names rows by these; every table below has a `name`.
struct RowName {
    // Used as the name generator of the suites below, so each row's name must be a valid gtest
    // name, without spaces.
    template <class Row> std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return info.param.name;
    }
};

// Bytes between the sync bytes do not restart the count: the three 0x5A spread over
// {00,5A,11,5A,22,5A} suffice. The reply's own sync bytes are cut off so that only those three
// count.
TEST_F(Receive, SyncNeedsThreeSyncBytesAnywhereBeforeTheFrame) {
    Bytes noisy = {0x00, 0x5A, 0x11, 0x5A, 0x22, 0x5A};
    Bytes rest = StateReply(0, 1);
    rest.erase(rest.begin(), rest.begin() + 3); // the frame after its three sync bytes
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, noisy), 0);
    // The synced flag is set by the third 0x5A alone, before any frame byte arrives.
    EXPECT_EQ(m_session.m_byNetRecvBuf[BK_RX_SYNCED], 1);
    EXPECT_EQ(Feed(LINK_NET, {rest[0]}), 0);
    EXPECT_EQ(m_session.m_byNetRecvBuf[3], rest[0])
        << "the byte after the third 0x5A lands at offset 3";
    rest.erase(rest.begin());
    // The rest completes the frame, so reception carried on from offset 4 after the byte stored at
    // 3.
    EXPECT_EQ(Feed(LINK_NET, rest), 1);
}

struct ChunkRow {
    const char* name;
    std::size_t chunk; // 0: the whole reply in one call
};

class ReceiveChunks : public Receive, public ::testing::WithParamInterface<ChunkRow> {};

// Feeds one 29-byte reply in pieces of `chunk` bytes. Each call before the last must return 0 and
// the last must return 1, so reassembly does not depend on how the transport cuts the stream. With
// chunk 5, the calls start at 0, 5, ..., 25, and the last one feeds 4 bytes.
TEST_P(ReceiveChunks, GiveTheSameResultAsOneCall) {
    const Bytes reply = StateReply(1, 1);
    const std::size_t chunk = GetParam().chunk == 0 ? reply.size() : GetParam().chunk;
    PrepareFrame();
    int result = 0;
    // Row AllButTheTerminator, chunk 28: bytes 0..27 give 0, then byte 28 alone, the terminator,
    // gives 1.
    for (std::size_t i = 0; i < reply.size(); i += chunk) {
        const Bytes part(reply.begin() + static_cast<long>(i),
                         reply.begin() + static_cast<long>(std::min(reply.size(), i + chunk)));
        result = Feed(LINK_NET, part);
        // More bytes follow this piece, so the frame cannot be complete yet.
        if (i + chunk < reply.size()) {
            ASSERT_EQ(result, 0) << "the frame is not complete after byte " << i + chunk;
        }
    }
    EXPECT_EQ(result, 1);
    // Path 1 reported while the current path is 0 and no switch is pending is taken over and
    // posted.
    EXPECT_EQ(m_session.m_byCurState[0], 1);
    EXPECT_EQ(Posted(), (std::vector<PostedMessage>{{WM_DEVICE_STATE, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveChunks,
                         ::testing::Values(ChunkRow{"Whole", 0}, ChunkRow{"ByteByByte", 1},
                                           ChunkRow{"Pairs", 2}, ChunkRow{"Fives", 5},
                                           ChunkRow{"Thirteens", 13},
                                           ChunkRow{"AllButTheTerminator", 28}),
                         RowName());

// Two replies in one call: the first is accepted and both buffers are cleared. The second reply's
// bytes arrive after that within the same chunk and are dropped, so its path 1 never reaches
// m_byCurState.
TEST_F(Receive, AcceptedReplyResetsBothBuffersAndDropsBytesBehindIt) {
    PrepareFrame();
    Bytes two = StateReply(0, 1);
    Bytes second = StateReply(1, 1);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(Feed(LINK_NET, two), 1);
    for (std::size_t i = 0; i < FRAME_BUF_SIZE; ++i)
        ASSERT_EQ(m_session.m_byNetRecvBuf[i], 0) << i;
    // Bytes 0..3 of the send buffer are not required to be zero.
    for (std::size_t i = 4; i < FRAME_BUF_SIZE; ++i)
        ASSERT_EQ(m_session.m_byNetSendBuf[i], 0) << i;
    EXPECT_EQ(m_session.m_byCurState[0], 0) << "the second reply in the same chunk is lost";
}

TEST_F(Receive, HeaderEndByteIsIgnored) {
    PrepareFrame();
    Bytes reply = StateReply(0, 1);
    // Byte 3, the first after the sync bytes, is stored (see the sync test) but not compared.
    reply[3] = 0x00;
    EXPECT_EQ(Feed(LINK_NET, reply), 1);
}

// Every refusal of a reply to a queued version query: result 0, RxError as
// given, the request stays queued, nothing is posted.
struct RefusalRow {
    const char* name;
    // Edits a good reply in place; byte 4 is the response code, 5 the link kind, the
    // second-to-last the check byte, and the last the terminator.
    void (*spoil)(Bytes&);
    bool keepCheck; // set the check byte right again after spoiling
    // Expected BK_RX_ERROR: 0 for refusals that are not flagged, such as a foreign link, an
    // unknown code or data subject 3.
    int rxError;
};

class ReceiveRefusals : public Receive, public ::testing::WithParamInterface<RefusalRow> {};

// After a refusal the receiver keeps the completed frame, so even a good repeat returns 0 until
// ResetBuffers clears the link; only the repeat taken after that removes the queued version
// request.
TEST_P(ReceiveRefusals, KeepTheRequestQueued) {
    const RefusalRow& row = GetParam();
    // Queued before PrepareFrame so the frame sent is the version query that the reply answers.
    QueueRequest(SUBJ_VERSION);
    PrepareFrame();
    Bytes reply = VersionReply("QZ-DV1.02");
    row.spoil(reply);
    // FixCheck recomputes the check byte, so only the spoiled byte differs from a good reply.
    if (row.keepCheck)
        FixCheck(reply);
    EXPECT_EQ(Feed(LINK_NET, reply), 0);
    EXPECT_EQ(m_session.m_byNetRecvBuf[BK_RX_ERROR], row.rxError);
    EXPECT_EQ(m_command.HasRequest(), 1);
    EXPECT_TRUE(Posted().empty());
    // A complete refused frame ignores everything until the link resets it.
    EXPECT_EQ(Feed(LINK_NET, VersionReply("QZ-DV1.02")), 0);
    m_command.ResetBuffers(LINK_NET, 0);
    EXPECT_EQ(Feed(LINK_NET, VersionReply("QZ-DV1.02")), 1) << "after a reset the repeat is taken";
    EXPECT_EQ(m_command.HasRequest(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReceiveRefusals,
    ::testing::Values(RefusalRow{"EchoDiffers", [](Bytes& f) { f[8] = 1; }, true, 1},
                      RefusalRow{"LinkDiffers", [](Bytes& f) { f[5] = LINK_SERIAL; }, true, 0},
                      // The link byte is judged before the check byte: not flagged.
                      RefusalRow{"LinkDiffersAndCheckWrong",
                                 [](Bytes& f) {
                                     f[5] = LINK_SERIAL;
                                     // XOR with 0xFF flips every bit, so the check byte is wrong
                                     // whatever value it had.
                                     f[f.size() - 2] ^= 0xFF;
                                 },
                                 false, 0},
                      RefusalRow{"LinkDiffersAndTerminatorWrong",
                                 [](Bytes& f) {
                                     // With a wrong terminator as well, the link byte still
                                     // decides first and RxError stays 0.
                                     f[5] = LINK_SERIAL;
                                     f.back() = 0xAB;
                                 },
                                 true, 0},
                      RefusalRow{"Terminator", [](Bytes& f) { f.back() = 0xAB; }, false, 1},
                      RefusalRow{"Check", [](Bytes& f) { f[f.size() - 2] ^= 0xFF; }, false, 1},
                      RefusalRow{"Reject", [](Bytes& f) { f[4] = RSP_REJECT; }, true, 1},
                      RefusalRow{"UnknownCode", [](Bytes& f) { f[4] = 0x60; }, true, 0},
                      RefusalRow{"DataSubject3", [](Bytes& f) { f[9] = 3; }, true, 0}),
    RowName());

// On USB the reply must carry the frame's nonce: 41 against the fixed 42 is flagged in the USB
// buffer, and after a reset the reply with 42 is taken.
TEST_F(Receive, UsbAlsoChecksTheNonce) {
    m_session.m_nLinkKind = LINK_USB;
    UseFixedNonce(42);
    PrepareFrame();
    Bytes wrong = Reply(RSP_ACK, LINK_USB, SUBJ_STATE, 1, Payload15({}), 41);
    EXPECT_EQ(Feed(LINK_USB, wrong), 0);
    EXPECT_EQ(m_session.m_byUsbRecvBuf[BK_RX_ERROR], 1);
    m_command.ResetBuffers(LINK_USB, 0);
    EXPECT_EQ(Feed(LINK_USB, Reply(RSP_ACK, LINK_USB, SUBJ_STATE, 1, Payload15({}), 42)), 1);

    // The other links ignore the nonce.
    m_session.m_nLinkKind = LINK_NET;
    PrepareFrame();
    // The nonce is still fixed at 42, yet 99 is accepted on the network link.
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_ACK, LINK_NET, SUBJ_STATE, 1, Payload15({}), 99)), 1);
}

class ReceiveOversize : public Receive, public ::testing::WithParamInterface<int> {};

// Payloads of 101, 120 and 255 bytes set the error flag, and no bookkeeping byte from
// BK_CHECK_COPY on changes except the count, synced and error bytes that reception itself keeps.
TEST_P(ReceiveOversize, IsRefusedWithoutTouchingBookkeeping) {
    const int length = GetParam();
    PrepareFrame();
    const Bytes reply =
        Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Bytes(static_cast<std::size_t>(length), 0x77));
    EXPECT_EQ(Feed(LINK_NET, reply), 0);
    EXPECT_EQ(m_session.m_byNetRecvBuf[BK_RX_ERROR], 1);
    for (std::size_t i = BK_CHECK_COPY; i < FRAME_BUF_SIZE; ++i) {
        if (i == BK_RX_COUNT || i == BK_RX_SYNCED || i == BK_RX_ERROR)
            continue;
        ASSERT_EQ(m_session.m_byNetRecvBuf[i], 0) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Length, ReceiveOversize, ::testing::Values(101, 120, 255),
                         ::testing::PrintToStringParamName());

TEST_F(Receive, Length100StillFits) {
    PrepareFrame();
    // Together with the 101 row, this puts the length limit between 100 and 101.
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_ACK, LINK_NET, SUBJ_STATE, 1, Bytes(100, 0x77))), 1);
}

// A frame of 14 bytes: check at 12, terminator at 13.
TEST_F(Receive, LengthZeroRepliesAreTaken) {
    PrepareFrame();
    // A set-ack with an empty payload must still clear a pending switch.
    m_session.m_bSwitchPending = 1;
    const Bytes ack = Reply(RSP_SET_ACK, LINK_NET, SUBJ_STATE, 1, Bytes{});
    ASSERT_EQ(ack.size(), 14u);
    EXPECT_EQ(Feed(LINK_NET, ack), 1);
    EXPECT_EQ(m_session.m_bSwitchPending, 0);

    // A state report without payload changes no state and posts nothing.
    const std::vector<BYTE> before(m_session.m_byRecvState, m_session.m_byRecvState + STATE_SIZE);
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Bytes{})), 1);
    EXPECT_EQ(std::vector<BYTE>(m_session.m_byRecvState, m_session.m_byRecvState + STATE_SIZE),
              before);
    EXPECT_EQ(m_session.m_byCurState[0], 0);
    EXPECT_TRUE(Posted().empty());
}

// An ack on the state subject removes the queued state request only, so the version request heads
// the next frame. The ack's payload {1,1} is not read as a state, so the path stays 0.
TEST_F(Receive, AckReplyRemovesItsQueuedRequestAndDoesNothingElse) {
    QueueRequest(SUBJ_STATE);
    QueueRequest(SUBJ_VERSION);
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_ACK, LINK_NET, SUBJ_STATE, 1, Payload15({1, 1}))), 1);
    EXPECT_EQ(m_command.RequestCount(), 1u);
    PrepareFrame();
    EXPECT_EQ(m_session.m_byNetSendBuf[OFF_SUBJECT], SUBJ_VERSION) << "the second request is next";
    EXPECT_EQ(m_session.m_byCurState[0], 0);
    EXPECT_TRUE(Posted().empty());
}

TEST_F(Receive, SetAckClearsThePendingSwitchAndLeavesTheQueueAlone) {
    m_session.m_bSwitchPending = 1;
    m_session.m_byCurState[0] = 1;
    // With a switch pending, the poll builder sends a set rather than a query, carrying path 1.
    m_session.BuildPollFrame(); // a set, from the poll builder
    ASSERT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_SET_STATE);
    QueueRequest(SUBJ_STATE); // added while the poll is in flight
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_SET_ACK, LINK_NET, SUBJ_STATE, 1, Payload15({}))), 1);
    EXPECT_EQ(m_session.m_bSwitchPending, 0);
    // A request queued while a poll is in flight survives the poll's reply.
    EXPECT_EQ(m_command.HasRequest(), 1) << "a poll's reply never removes a request";
}

struct VersionRow {
    const char* name;
    std::string text;
    int verdict;
    std::string softSeries;
};

class ReceiveVersion : public Receive, public ::testing::WithParamInterface<VersionRow> {};

// For each row the reply is accepted and the verdict is posted as wParam. The series string is
// set, the request is removed, and the first 15 payload bytes are copied to m_byVersion.
TEST_P(ReceiveVersion, VerdictAndSoftwareSeries) {
    const VersionRow& row = GetParam();
    QueueRequest(SUBJ_VERSION);
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, VersionReply(row.text)), 1) << "a judged version is accepted";
    EXPECT_EQ(Posted(), (std::vector<PostedMessage>{
                            {WM_VERSION_RESULT, static_cast<WPARAM>(row.verdict), 0}}));
    EXPECT_EQ(m_session.m_strSoftSeries, row.softSeries);
    EXPECT_EQ(m_command.HasRequest(), 0) << "the version query leaves the queue";
    EXPECT_EQ(std::memcmp(m_session.m_byVersion, VersionPayload(row.text).data(), 15), 0);
}

// Per the rows, the prefix must start within the first 9 bytes, and the main version is atoi from
// byte 5. In the rows, 1 to 3 are OK, 0 or negative is too old, and 4 or more is too new. For
// example, "QZ-DV12.0": atoi("12.0") is 12, which is too new, and the series becomes "QZ-SV12".
// Without a prefix the series is still built from byte 5, as in OtherPrefix.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReceiveVersion,
    ::testing::Values(
        VersionRow{"OneOhOne", "QZ-DV1.01", VERSION_OK, "QZ-SV1"},
        VersionRow{"ThreeNineNine", "QZ-DV3.99", VERSION_OK, "QZ-SV3"},
        VersionRow{"Four", "QZ-DV4.00", VERSION_DEVICE_TOO_NEW, "QZ-SV4"},
        VersionRow{"Zero", "QZ-DV0.50", VERSION_DEVICE_TOO_OLD, "QZ-SV0"},
        VersionRow{"NoDigit", "QZ-DV", VERSION_DEVICE_TOO_OLD, "QZ-SV"}, // main version 0
        // The series is the main version's digits, however many there are.
        VersionRow{"Ten", "QZ-DV10", VERSION_DEVICE_TOO_NEW, "QZ-SV10"},
        VersionRow{"Twelve", "QZ-DV12.0", VERSION_DEVICE_TOO_NEW, "QZ-SV12"},
        VersionRow{"NineDigits", "QZ-DV123456789", VERSION_DEVICE_TOO_NEW, "QZ-SV123456789"},
        // atoi skips white space and a sign; the digits after them name the series.
        VersionRow{"SpaceBeforeTwo", "QZ-DV 2.0", VERSION_OK, "QZ-SV2"},
        VersionRow{"SpaceBeforeTwelve", "QZ-DV 12.0", VERSION_DEVICE_TOO_NEW, "QZ-SV12"},
        VersionRow{"PlusSeven", "QZ-DV+7", VERSION_DEVICE_TOO_NEW, "QZ-SV7"},
        VersionRow{"MinusTwo", "QZ-DV-2.0", VERSION_DEVICE_TOO_OLD, "QZ-SV2"},
        VersionRow{"OtherPrefix", "DO-ZI1.01", VERSION_NO_PREFIX, "QZ-SV1"}, // prefix is QZ-DV
        // Without a digit the byte after the prefix stands as it is.
        VersionRow{"PrefixTooLate", "abcdeQZ-DV", VERSION_NO_PREFIX, "QZ-SVQ"}, // within 9 bytes
        VersionRow{"NumberReadAtByte5", "abcdQZ-DV", VERSION_DEVICE_TOO_OLD, "QZ-SVZ"},
        VersionRow{"Empty", "", VERSION_NO_PREFIX, "QZ-SV"}),
    RowName());

// Arg 0 still answers the query, so the request leaves the queue, but no verdict is posted.
TEST_F(Receive, VersionWithArgZeroPostsNothingButIsAnswered) {
    QueueRequest(SUBJ_VERSION);
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, VersionReply("QZ-DV9.00", 1, 0)), 1);
    EXPECT_TRUE(Posted().empty());
    EXPECT_EQ(m_command.HasRequest(), 0);
    EXPECT_EQ(m_session.m_byVersion[14], 1) << "nothing copied";
}

TEST_F(Receive, VersionHostFlagComesFromPayloadByte14) {
    QueueRequest(SUBJ_VERSION);
    PrepareFrame();
    // The return value is not checked; only the host flag copied from payload byte 14 matters
    // here.
    Feed(LINK_NET, VersionReply("QZ-DV1.02", 0));
    EXPECT_EQ(m_session.m_byVersion[14], 0);
}

// Fifteen bytes land whatever Length says: the 9 payload bytes and the six
// zero bytes behind them in the reset buffer, host flag included.
TEST_F(Receive, ShortVersionReplyStillFillsAllFifteenBytes) {
    // Fill with 0xEE so any of the fifteen bytes left unwritten would show.
    std::memset(m_session.m_byVersion, 0xEE, STATE_SIZE);
    QueueRequest(SUBJ_VERSION);
    PrepareFrame();
    const Bytes text = {'Q', 'Z', '-', 'D', 'V', '2', '.', '0', '1'};
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, 1, text)), 1);
    Bytes expected = text;
    expected.resize(STATE_SIZE, 0);
    EXPECT_EQ(Bytes(m_session.m_byVersion, m_session.m_byVersion + STATE_SIZE), expected);
    EXPECT_EQ(Posted(), (std::vector<PostedMessage>{{WM_VERSION_RESULT, VERSION_OK, 0}}));
}

struct StateRow {
    const char* name;
    BYTE curPath, curHost;
    // Value for m_bSwitchPending, set after the frame is built so the frame stays a query.
    int pending;
    BYTE path, host;
    BYTE expectPath, expectHost;
    bool posts;
};

class ReceiveState : public Receive, public ::testing::WithParamInterface<StateRow> {};

TEST_P(ReceiveState, ReplyRules) {
    const StateRow& row = GetParam();
    m_session.m_byCurState[0] = row.curPath;
    m_session.m_byCurState[1] = row.curHost;
    m_session.SyncState(1);
    PrepareFrame(); // a query: nothing differs
    m_session.m_bSwitchPending = row.pending;
    const Bytes reply =
        Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Payload15({row.path, row.host, 9}));
    EXPECT_EQ(Feed(LINK_NET, reply), 1);
    EXPECT_EQ(m_session.m_byRecvState[0], row.path) << "the report is always recorded";
    EXPECT_EQ(m_session.m_byCurState[0], row.expectPath);
    EXPECT_EQ(m_session.m_byCurState[1], row.expectHost);
    EXPECT_EQ(Posted().size(), row.posts ? 1u : 0u);
}

// A report with host 1 and another path is taken over and posted unless a switch is pending. A
// report with host 0 makes the current state slave and is taken even while a switch is pending.
// For example, TurnedSlaveWhilePending: current (0,1), pending, report (1,0) gives current (1,0)
// and one post. A slave report while already slave posts nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReceiveState,
    ::testing::Values(StateRow{"SamePath", 0, 1, 0, 0, 1, 0, 1, false},
                      StateRow{"OtherPathTakenOver", 0, 1, 0, 1, 1, 1, 1, true},
                      StateRow{"OtherPathWhilePending", 0, 1, 1, 1, 1, 0, 1, false},
                      StateRow{"Path2TakenOver", 0, 1, 0, 2, 1, 2, 1, true},
                      StateRow{"TurnedSlave", 0, 1, 0, 0, 0, 0, 0, true},
                      StateRow{"TurnedSlaveWhilePending", 0, 1, 1, 1, 0, 1, 0, true},
                      StateRow{"AlreadySlave", 1, 0, 0, 0, 0, 1, 0, false}),
    RowName());

// A click while a query is in flight: the device's report of its old path is
// recorded only; the set goes out, the device acknowledges it, and after that
// the device's reports are taken over again.
TEST_F(Receive, PendingSwitchReplyIsTakenOnlyAfterTheAck) {
    PrepareFrame();
    ASSERT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_QUERY);
    // The click arrives after the query was built, so the reply in flight still reports the old
    // path 0.
    m_session.m_byCurState[0] = 1; // the click
    m_session.m_bSwitchPending = 1;
    EXPECT_EQ(Feed(LINK_NET, StateReply(0, 1)), 1);
    EXPECT_EQ(m_session.m_byRecvState[0], 0);
    EXPECT_EQ(m_session.m_byCurState[0], 1);
    EXPECT_TRUE(Posted().empty());

    // Still pending, so the next frame is the set.
    PrepareFrame();
    ASSERT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_SET_STATE);
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_SET_ACK, LINK_NET, SUBJ_STATE, 1, Payload15({}))), 1);
    EXPECT_EQ(m_session.m_bSwitchPending, 0);

    // The front panel put it back.
    PrepareFrame();
    ASSERT_EQ(m_session.m_byNetSendBuf[OFF_CMD], CMD_QUERY);
    // With the switch acknowledged, the device's report of path 0 is taken over again.
    EXPECT_EQ(Feed(LINK_NET, StateReply(0, 1)), 1);
    EXPECT_EQ(m_session.m_byCurState[0], 0);
    EXPECT_EQ(Posted(), (std::vector<PostedMessage>{{WM_DEVICE_STATE, 0, 0}}));
}

// The second identical slave report changes nothing and posts nothing, as in the AlreadySlave row.
TEST_F(Receive, SlaveReportPostsOnceOnly) {
    PrepareFrame();
    Feed(LINK_NET, StateReply(0, 0));
    PrepareFrame();
    Feed(LINK_NET, StateReply(0, 0));
    EXPECT_EQ(Posted().size(), 1u);
}

TEST_F(Receive, ShortStatePayloadCopiesOnlyItsLength) {
    PrepareFrame();
    m_session.m_byRecvState[5] = 0x55;
    // Three payload bytes land at indices 0..2, while index 5 keeps 0x55.
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Bytes{0, 1, 2})), 1);
    EXPECT_EQ(m_session.m_byRecvState[2], 2);
    EXPECT_EQ(m_session.m_byRecvState[5], 0x55);
}

TEST_F(Receive, ZeroCountAndUnknownKindDoNothing) {
    BYTE b = 0x5A;
    // A count of 0 returns 0 without touching the receive count. Kinds 0 and 4 lie outside the
    // links and also return 0.
    EXPECT_EQ(m_command.Receive(LINK_NET, &b, 0), 0);
    EXPECT_EQ(m_session.m_byNetRecvBuf[BK_RX_COUNT], 0);
    EXPECT_EQ(m_command.Receive(0, &b, 1), 0);
    EXPECT_EQ(m_command.Receive(4, &b, 1), 0);
    m_command.ResetBuffers(7, 1); // a kind outside 1 to 3 does nothing
}

} // namespace
