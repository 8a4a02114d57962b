// One session's state stays its own: building frames, queueing, receiving
// replies and posting in one session leave another exactly as it was made.
#include "protocol/Session.h"
#include "support/RecordingTarget.h"
#include "support/ReplyFrames.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

namespace {

using testframes::Bytes;

// Everything of a session the protocol reads or writes.
struct Picture {
    int kind = 0;
    Bytes buffers; // the six frame buffers, one after the other
    Bytes cur, recv, version;
    int pending = 0;
    std::string series;
    std::size_t queued = 0;
    bool operator==(const Picture&) const = default;
};

Picture Take(CSession& s) {
    std::lock_guard<CCriticalSection> lock(s.m_csComm);
    Picture p;
    p.kind = s.m_nLinkKind;
    for (const BYTE* buf : {s.m_bySerialSendBuf, s.m_bySerialRecvBuf, s.m_byUsbSendBuf,
                            s.m_byUsbRecvBuf, s.m_byNetSendBuf, s.m_byNetRecvBuf})
        p.buffers.insert(p.buffers.end(), buf, buf + FRAME_BUF_SIZE);
    p.cur.assign(s.m_byCurState, s.m_byCurState + STATE_SIZE);
    p.recv.assign(s.m_byRecvState, s.m_byRecvState + STATE_SIZE);
    p.version.assign(s.m_byVersion, s.m_byVersion + STATE_SIZE);
    p.pending = s.m_bSwitchPending;
    p.series = s.m_strSoftSeries;
    p.queued = s.m_command.RequestCount();
    return p;
}

int Feed(CSession& s, const Bytes& reply) {
    std::lock_guard<CCriticalSection> lock(s.m_csComm);
    return s.m_command.Receive(s.m_nLinkKind, reply.data(), static_cast<int>(reply.size()));
}

// What a link does before it sends: the first queued request, or a poll.
void PrepareFrame(CSession& s) {
    std::lock_guard<CCriticalSection> lock(s.m_csComm);
    if (!s.m_command.CopyFirstRequest(s.SendBufFor(s.m_nLinkKind)))
        s.BuildPollFrame();
}

TEST(Session, WorkInOneSessionLeavesAnotherAsItWasMade) {
    CSession a, b;
    CRecordingTarget targetA, targetB;
    a.m_pMainDlg = &targetA;
    b.m_pMainDlg = &targetB;
    const Picture fresh = Take(b);
    const Picture aFresh = Take(a);
    EXPECT_EQ(aFresh, fresh) << "two new sessions start alike";

    struct Step {
        const char* name;
        std::function<void()> run;
        std::function<bool()> tookEffect; // on a: the step can fail to do its work
    };
    const Step steps[] = {
        {"open link and click",
         [&] {
             a.m_nLinkKind = LINK_NET;
             a.SyncState(1);
             a.m_byCurState[0] = 1;
             a.m_bSwitchPending = 1;
         },
         [&] { return Take(a).kind == LINK_NET; }},
        {"queued version query",
         [&] { a.m_command.AddRequest(a.CreateRequest(CMD_QUERY, SUBJ_VERSION, 1)); },
         [&] { return Take(a).queued == 1; }},
        {"version reply",
         [&] {
             PrepareFrame(a);
             Feed(a, testframes::Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, 1,
                                       testframes::VersionPayload("QZ-DV2.50")));
         },
         [&] { return Take(a).series == "QZ-SV2" && targetA.CountOf(WM_VERSION_RESULT) == 1; }},
        {"set frame", [&] { PrepareFrame(a); },
         [&] { return a.m_byNetSendBuf[OFF_CMD] == CMD_SET_STATE; }},
        {"set acknowledged",
         [&] {
             Feed(a, testframes::Reply(RSP_SET_ACK, LINK_NET, SUBJ_STATE, 1,
                                       testframes::Payload15({1, 1})));
         },
         [&] { return Take(a).pending == 0; }},
        {"device turned slave",
         [&] {
             PrepareFrame(a);
             Feed(a, testframes::Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1,
                                       testframes::Payload15({0, 0})));
         },
         [&] { return Take(a).cur[1] == 0 && targetA.CountOf(WM_DEVICE_STATE) == 1; }},
        {"half a reply",
         [&] {
             PrepareFrame(a);
             Feed(a, Bytes{0x5A, 0x5A, 0x5A, 0xAE, 0x53});
         },
         [&] { return a.m_byNetRecvBuf[BK_RX_SYNCED] == 1; }},
        {"cleared", [&] { a.m_command.ClearRequests(); },
         [&] { return a.m_byNetRecvBuf[BK_RX_SYNCED] == 0; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        EXPECT_TRUE(step.tookEffect());
        EXPECT_EQ(Take(b), fresh);
    }
    EXPECT_NE(Take(a), fresh);
    EXPECT_TRUE(targetB.Messages().empty());
    EXPECT_TRUE(targetB.Boxes().empty());
}

TEST(Session, PostsGoToItsOwnTargetOnly) {
    CSession a, b;
    CRecordingTarget targetA;
    // Without a target a post is harmless.
    a.PostToMain(WM_LINK_ERROR, LINK_NET, 0);
    a.PostBoxToMain("", "text", BoxIcon::Warning);
    a.m_pMainDlg = &targetA;
    b.PostToMain(WM_LINK_ERROR, LINK_SERIAL, 0);
    a.PostToMain(WM_LINK_ERROR, LINK_NET, 0);
    a.PostBoxToMain("caption", "text", BoxIcon::Stop);
    EXPECT_EQ(targetA.Messages(), (std::vector<PostedMessage>{{WM_LINK_ERROR, LINK_NET, 0}}));
    ASSERT_EQ(targetA.Boxes().size(), 1u);
    EXPECT_EQ(targetA.Boxes()[0].caption, "caption");
}

} // namespace
