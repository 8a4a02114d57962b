// Reply reassembly, checks and interpretation.
#include "ProtocolFixture.h"

#include "protocol/VersionInfo.h"

#include <cstring>

namespace {

class Receive : public ProtocolTest {
protected:
    void SetUp() override {
        ProtocolTest::SetUp();
        g_nLinkKind = LINK_NET;
        SyncState(1);
    }
    Bytes StateReply(BYTE path, BYTE host, int kind = LINK_NET) {
        return Reply(RSP_DATA, kind, SUBJ_STATE, 1, Payload15({path, host}));
    }
    Bytes VersionReply(const std::string& text, BYTE host = 1, BYTE arg = 1) {
        return Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, arg, VersionPayload(text, host));
    }
};

TEST_F(Receive, SyncNeedsThreeSyncBytesAnywhereBeforeTheFrame) {
    Bytes noisy = {0x00, 0x5A, 0x11, 0x5A, 0x22, 0x5A};
    Bytes rest = StateReply(0, 1);
    rest.erase(rest.begin(), rest.begin() + 3); // the frame after its three sync bytes
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, noisy), 0);
    EXPECT_EQ(g_byNetRecvBuf[BK_RX_SYNCED], 1);
    EXPECT_EQ(Feed(LINK_NET, {rest[0]}), 0);
    EXPECT_EQ(g_byNetRecvBuf[3], rest[0]) << "the byte after the third 0x5A lands at offset 3";
    rest.erase(rest.begin());
    EXPECT_EQ(Feed(LINK_NET, rest), 1);
}

TEST_F(Receive, WholeSplitAndByteByByteGiveTheSameResult) {
    const Bytes reply = StateReply(1, 1);
    for (int chunk : {0, 1, 2, 5, 13, 28}) {
        SetUp();
        PrepareFrame();
        int result = 0;
        if (chunk == 0) {
            result = Feed(LINK_NET, reply);
        } else {
            for (std::size_t i = 0; i < reply.size(); i += chunk) {
                Bytes part(reply.begin() + i, reply.begin() + std::min(reply.size(), i + chunk));
                int r = Feed(LINK_NET, part);
                if (i + chunk < reply.size()) {
                    EXPECT_EQ(r, 0) << "incomplete frame at chunk " << chunk;
                }
                result = r;
            }
        }
        EXPECT_EQ(result, 1) << "chunk " << chunk;
        EXPECT_EQ(g_byCurState[0], 1) << "chunk " << chunk;
        ASSERT_EQ(target.posted.size(), 1u) << "chunk " << chunk;
        EXPECT_EQ(target.posted[0], (Posted{WM_DEVICE_STATE, 0, 0}));
        target.posted.clear();
    }
}

TEST_F(Receive, AcceptedReplyResetsBothBuffersAndDropsBytesBehindIt) {
    PrepareFrame();
    Bytes two = StateReply(0, 1);
    Bytes second = StateReply(1, 1);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(Feed(LINK_NET, two), 1);
    for (std::size_t i = 0; i < FRAME_BUF_SIZE; ++i)
        ASSERT_EQ(g_byNetRecvBuf[i], 0) << i;
    for (std::size_t i = 4; i < FRAME_BUF_SIZE; ++i)
        ASSERT_EQ(g_byNetSendBuf[i], 0) << i;
    EXPECT_EQ(g_byCurState[0], 0) << "the second reply in the same chunk is lost";
}

TEST_F(Receive, HeaderEndByteIsIgnored) {
    PrepareFrame();
    Bytes reply = StateReply(0, 1);
    reply[3] = 0x00;
    EXPECT_EQ(Feed(LINK_NET, reply), 1);
}

// Every refusal: result, RxError, whether the request stays queued.
TEST_F(Receive, RefusalsKeepTheRequestQueued) {
    struct Case {
        const char* name;
        void (*spoil)(Bytes&);
        int rxError;
    } cases[] = {
        {"echo differs", [](Bytes& f) { f[8] = 1; }, 1},
        {"link differs", [](Bytes& f) { f[5] = LINK_SERIAL; }, 0},
        {"terminator", [](Bytes& f) { f.back() = 0xAB; }, 1},
        {"check", [](Bytes& f) { f[f.size() - 2] ^= 0xFF; }, 1},
        {"reject", [](Bytes& f) { f[4] = RSP_REJECT; }, 1},
        {"unknown code", [](Bytes& f) { f[4] = 0x60; }, 0},
        {"data subject 3", [](Bytes& f) { f[9] = 3; }, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        command.ClearRequests();
        QueueQuery(SUBJ_VERSION);
        PrepareFrame();
        Bytes reply = VersionReply("QZ-DV1.02");
        c.spoil(reply);
        // Keep the check right unless the case is about it.
        if (std::string(c.name) != "check" && std::string(c.name) != "terminator") {
            BYTE x = 0;
            for (std::size_t i = 4; i + 2 < reply.size(); ++i)
                x ^= reply[i];
            reply[reply.size() - 2] = x;
        }
        EXPECT_EQ(Feed(LINK_NET, reply), 0) << c.name;
        EXPECT_EQ(g_byNetRecvBuf[BK_RX_ERROR], c.rxError) << c.name;
        EXPECT_EQ(command.HasRequest(), 1) << c.name;
        EXPECT_TRUE(target.posted.empty()) << c.name;
        // A complete refused frame ignores everything until the link resets it.
        EXPECT_EQ(Feed(LINK_NET, VersionReply("QZ-DV1.02")), 0) << c.name;
        command.ResetBuffers(LINK_NET, 0);
        EXPECT_EQ(Feed(LINK_NET, VersionReply("QZ-DV1.02")), 1)
            << c.name << ": after a reset the repeat is taken";
        EXPECT_EQ(command.HasRequest(), 0) << c.name;
        target.posted.clear();
    }
}

TEST_F(Receive, UsbAlsoChecksTheNonce) {
    g_nLinkKind = LINK_USB;
    g_fixedNonce = 42;
    PrepareFrame();
    Bytes wrong = Reply(RSP_ACK, LINK_USB, SUBJ_STATE, 1, Payload15({}), 41);
    EXPECT_EQ(Feed(LINK_USB, wrong), 0);
    EXPECT_EQ(g_byUsbRecvBuf[BK_RX_ERROR], 1);
    command.ResetBuffers(LINK_USB, 0);
    EXPECT_EQ(Feed(LINK_USB, Reply(RSP_ACK, LINK_USB, SUBJ_STATE, 1, Payload15({}), 42)), 1);

    // The other links ignore the nonce.
    g_nLinkKind = LINK_NET;
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_ACK, LINK_NET, SUBJ_STATE, 1, Payload15({}), 99)), 1);
}

TEST_F(Receive, OversizeLengthIsRefusedWithoutTouchingBookkeeping) {
    for (BYTE length : {BYTE{101}, BYTE{120}, BYTE{255}}) {
        SetUp();
        PrepareFrame();
        Bytes reply = Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Bytes(length, 0x77));
        EXPECT_EQ(Feed(LINK_NET, reply), 0) << int(length);
        EXPECT_EQ(g_byNetRecvBuf[BK_RX_ERROR], 1);
        for (std::size_t i = BK_CHECK_COPY; i < FRAME_BUF_SIZE; ++i) {
            if (i == BK_RX_COUNT || i == BK_RX_SYNCED || i == BK_RX_ERROR)
                continue;
            ASSERT_EQ(g_byNetRecvBuf[i], 0) << "byte " << i << " with Length " << int(length);
        }
    }
    // Length 100 still fits.
    SetUp();
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_ACK, LINK_NET, SUBJ_STATE, 1, Bytes(100, 0x77))), 1);
}

TEST_F(Receive, SetAckClearsThePendingSwitchAndLeavesTheQueueAlone) {
    g_bSwitchPending = 1;
    g_byCurState[0] = 1;
    BuildPollFrame(); // a set, from the poll builder
    ASSERT_EQ(g_byNetSendBuf[OFF_CMD], CMD_SET_STATE);
    QueueQuery(SUBJ_STATE); // added while the poll is in flight
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_SET_ACK, LINK_NET, SUBJ_STATE, 1, Payload15({}))), 1);
    EXPECT_EQ(g_bSwitchPending, 0);
    EXPECT_EQ(command.HasRequest(), 1) << "a poll's reply never removes a request";
}

TEST_F(Receive, VersionVerdicts) {
    struct Case {
        std::string text;
        WPARAM verdict;
        std::string softSeries;
    } cases[] = {
        {"QZ-DV1.01", VERSION_OK, "QZ-SV1"},
        {"QZ-DV3.99", VERSION_OK, "QZ-SV3"},
        {"QZ-DV4.00", VERSION_DEVICE_TOO_NEW, "QZ-SV4"},
        {"QZ-DV0.50", VERSION_DEVICE_TOO_OLD, "QZ-SV0"},
        {"QZ-DV", VERSION_DEVICE_TOO_OLD, "QZ-SV"}, // no digit: main version 0
        {"QZ-DV 2.0", VERSION_OK, "QZ-SV"},         // atoi skips white space
        {"QZ-DV-2.0", VERSION_DEVICE_TOO_OLD, "QZ-SV-"},
        {"QZ-DV12.0", VERSION_DEVICE_TOO_NEW, "QZ-SV1"},
        {"DO-ZI1.01", VERSION_NO_PREFIX, "QZ-SV1"},      // the device prefix is QZ-DV
        {"abcdeQZ-DV", VERSION_NO_PREFIX, "QZ-SVQ"},     // prefix must end within 9 bytes
        {"abcdQZ-DV", VERSION_DEVICE_TOO_OLD, "QZ-SVZ"}, // found, but the number is read at byte 5
        {"", VERSION_NO_PREFIX, "QZ-SV"},
    };
    for (const auto& c : cases) {
        SetUp();
        QueueQuery(SUBJ_VERSION);
        PrepareFrame();
        EXPECT_EQ(Feed(LINK_NET, VersionReply(c.text)), 1)
            << c.text << ": a judged version is accepted";
        ASSERT_EQ(target.posted.size(), 1u) << c.text;
        EXPECT_EQ(target.posted[0], (Posted{WM_VERSION_RESULT, c.verdict, 0})) << c.text;
        EXPECT_EQ(g_strSoftSeries, c.softSeries) << c.text;
        EXPECT_EQ(command.HasRequest(), 0) << c.text << ": the version query leaves the queue";
        EXPECT_EQ(std::memcmp(g_byVersion, VersionPayload(c.text).data(), 15), 0) << c.text;
        target.posted.clear();
    }
}

TEST_F(Receive, VersionWithArgZeroPostsNothingButIsAnswered) {
    QueueQuery(SUBJ_VERSION);
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, VersionReply("QZ-DV9.00", 1, 0)), 1);
    EXPECT_TRUE(target.posted.empty());
    EXPECT_EQ(command.HasRequest(), 0);
    EXPECT_EQ(g_byVersion[14], 1) << "nothing copied";
}

TEST_F(Receive, VersionHostFlagComesFromPayloadByte14) {
    QueueQuery(SUBJ_VERSION);
    PrepareFrame();
    Feed(LINK_NET, VersionReply("QZ-DV1.02", 0));
    EXPECT_EQ(g_byVersion[14], 0);
}

struct StateCase {
    const char* name;
    BYTE curPath, curHost;
    int pending;
    BYTE path, host;
    BYTE expectPath, expectHost;
    bool posts;
};

TEST_F(Receive, StateReplyRules) {
    const StateCase cases[] = {
        {"same path", 0, 1, 0, 0, 1, 0, 1, false},
        {"other path taken over", 0, 1, 0, 1, 1, 1, 1, true},
        {"other path while pending", 0, 1, 1, 1, 1, 0, 1, false},
        {"path 2 taken over", 0, 1, 0, 2, 1, 2, 1, true},
        {"turned slave", 0, 1, 0, 0, 0, 0, 0, true},
        {"turned slave while pending", 0, 1, 1, 1, 0, 1, 0, true},
        {"already slave", 1, 0, 0, 0, 0, 1, 0, false},
    };
    for (const auto& c : cases) {
        SetUp();
        g_byCurState[0] = c.curPath;
        g_byCurState[1] = c.curHost;
        SyncState(1);
        g_bSwitchPending = c.pending;
        PrepareFrame();
        Bytes reply = Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Payload15({c.path, c.host, 9}));
        EXPECT_EQ(Feed(LINK_NET, reply), 1) << c.name;
        EXPECT_EQ(g_byRecvState[0], c.path) << c.name << ": the report is always recorded";
        EXPECT_EQ(g_byCurState[0], c.expectPath) << c.name;
        EXPECT_EQ(g_byCurState[1], c.expectHost) << c.name;
        EXPECT_EQ(target.posted.size(), c.posts ? 1u : 0u) << c.name;
        target.posted.clear();
    }
}

TEST_F(Receive, PendingSwitchReplyIsTakenOnlyAfterTheAck) {
    g_bSwitchPending = 1;
    PrepareFrame();
    Feed(LINK_NET, StateReply(1, 1));
    EXPECT_EQ(g_byCurState[0], 0);
    EXPECT_TRUE(target.posted.empty());
    g_bSwitchPending = 0; // the acknowledgement
    PrepareFrame();
    Feed(LINK_NET, StateReply(1, 1));
    EXPECT_EQ(g_byCurState[0], 1);
    EXPECT_EQ(target.posted.size(), 1u);
}

TEST_F(Receive, SlaveReportPostsOnceOnly) {
    PrepareFrame();
    Feed(LINK_NET, StateReply(0, 0));
    PrepareFrame();
    Feed(LINK_NET, StateReply(0, 0));
    EXPECT_EQ(target.posted.size(), 1u);
}

TEST_F(Receive, ShortStatePayloadCopiesOnlyItsLength) {
    PrepareFrame();
    g_byRecvState[5] = 0x55;
    EXPECT_EQ(Feed(LINK_NET, Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Bytes{0, 1, 2})), 1);
    EXPECT_EQ(g_byRecvState[2], 2);
    EXPECT_EQ(g_byRecvState[5], 0x55);
}

TEST_F(Receive, ZeroCountAndUnknownKindDoNothing) {
    BYTE b = 0x5A;
    EXPECT_EQ(command.Receive(LINK_NET, &b, 0), 0);
    EXPECT_EQ(g_byNetRecvBuf[BK_RX_COUNT], 0);
    EXPECT_EQ(command.Receive(0, &b, 1), 0);
    EXPECT_EQ(command.Receive(4, &b, 1), 0);
    command.ResetBuffers(7, 1); // a kind outside 1 to 3 does nothing
}

} // namespace
