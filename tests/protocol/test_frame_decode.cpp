// The shared frame decoding and the frame tap fed by the reassembly.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 with the sanitizers at -O1 warns inside <regex>'s std::function
// (maybe-uninitialized, a false positive in the library's own code).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "protocol/FrameDecode.h"
#include "protocol/FrameTap.h"
#include "support/ProtocolFixture.h"

#include <ctime>
#include <mutex>

namespace {

using namespace testframes;

std::string Describe(const Bytes& f) {
    return DescribeFrame(f.data(), f.size());
}

class FrameDecode : public ProtocolFixture {
protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        UseFixedNonce(0);
    }
};

TEST_F(FrameDecode, NamesEveryFieldAndTheCheckVerdict) {
    Bytes noisy = Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Payload15({1, 1}), 42);
    noisy.insert(noisy.begin(), {0x01, 0x02});
    Bytes badCheck = Reply(RSP_DATA, LINK_USB, SUBJ_STATE, 1, Payload15({0, 0}), 9);
    badCheck[27] ^= 0x01;
    Bytes badEnd = Reply(RSP_ACK, LINK_SERIAL, SUBJ_STATE, 1, Payload15({}), 3);
    badEnd.back() = 0x00;
    struct Case {
        const char* name;
        Bytes frame;
        std::string text;
    };
    const Case cases[] = {
        {"version reply is text",
         Reply(RSP_DATA, LINK_SERIAL, SUBJ_VERSION, 1, VersionPayload("QZ-DV1.02", 0), 7),
         "data version, link 1, nonce 7, echo 0, length 15: \"QZ-DV1.02\", slave, check ok"},
        {"noise is counted", noisy,
         "2 noise bytes, data state, link 3, nonce 42, echo 0, length 15: B<->C, host, check ok"},
        {"bad check", badCheck,
         "data state, link 2, nonce 9, echo 0, length 15: A<->C, slave, check bad (0x55, should "
         "be 0x54)"},
        {"bad terminator", badEnd,
         "ack, link 1, nonce 3, echo 0, length 15: A<->C, slave, check ok, bad terminator 0x00"},
        {"query has no payload text", Reply(CMD_QUERY, LINK_NET, SUBJ_VERSION, 1, Payload15({}), 5),
         "query version, link 3, nonce 5, echo 0, length 15, check ok"},
        {"unknown codes", Reply(0x77, LINK_NET, 9, 1, {}, 1),
         "command 0x77, link 3, nonce 1, "
         "echo 0, length 0, check ok"},
        {"cut short", {0x5A, 0x5A, 0x5A, 0xAE, 0xA2, 1, 0}, "incomplete frame"},
        {"too long",
         {0x5A, 0x5A, 0x5A, 0xAE, 0xA2, 1, 0, 0, 0, 1, 1, 120},
         "refused: Length 120 is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.frame), c.text);
    }
    const BYTE three[] = {0x5A, 0x0F, 0xAA};
    EXPECT_EQ(FrameHex(three, 3), "5A 0F AA");
}

TEST_F(FrameDecode, LineHasTimeLinkDirectionBytesAndDecoding) {
    // 12:34:56.789 local time, today.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    local.tm_hour = 12;
    local.tm_min = 34;
    local.tm_sec = 56;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) +
                      std::chrono::milliseconds(789);
    const Bytes f = Reply(CMD_QUERY, LINK_NET, SUBJ_STATE, 1, Payload15({}), 5);
    EXPECT_EQ(FrameLine(when, FrameDirection::Sent, LINK_NET, f.data(), f.size()),
              "12:34:56.789 net -> 5A 5A 5A AE A2 03 05 00 00 02 01 0F 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 A8 AA | query state, link 3, nonce 5, echo 0, length 15, "
              "check ok");
    EXPECT_EQ(FrameLine(when, FrameDirection::Received, LINK_SERIAL, f.data(), 4),
              "12:34:56.789 serial <- 5A 5A 5A AE | incomplete frame");
}

class RecordingTap : public IFrameTap {
public:
    void OnFrame(const TappedFrame& frame) override {
        std::lock_guard<std::mutex> lock(m_lock);
        frames.push_back(
            {frame.direction, frame.linkKind, Bytes(frame.bytes, frame.bytes + frame.count)});
    }
    struct Seen {
        FrameDirection direction;
        int link;
        Bytes bytes;
    };
    std::mutex m_lock;
    std::vector<Seen> frames;
};

class FrameTapReceive : public ProtocolFixture {
protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        UseFixedNonce(0);
        m_session.m_nLinkKind = LINK_NET;
        m_session.SyncState(1);
        m_session.SetFrameTap(&tap);
    }
    void TearDown() override {
        m_session.SetFrameTap(nullptr);
        ProtocolFixture::TearDown();
    }
    RecordingTap tap;
};

TEST_F(FrameTapReceive, EveryCompleteReplyReachesTheTapPassedOrNot) {
    const Bytes good = Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Payload15({1, 1}));
    Bytes bad = good;
    bad[good.size() - 2] ^= 0xFF;
    PrepareFrame();
    // Split and with noise in front: the tap sees the frame once, as assembled.
    // Built byte by byte: GCC 12 at -O3 misreads a vector insert here (-Warray-bounds).
    Bytes noisy = {0x00, 0x11};
    for (std::size_t i = 0; i < 10; ++i)
        noisy.push_back(good[i]);
    EXPECT_EQ(Feed(LINK_NET, noisy), 0);
    EXPECT_TRUE(tap.frames.empty()) << "an incomplete reply is not tapped";
    EXPECT_EQ(Feed(LINK_NET, Bytes(good.begin() + 10, good.end())), 1);
    PrepareFrame();
    EXPECT_EQ(FeedByteByByte(LINK_NET, bad), 0);

    ASSERT_EQ(tap.frames.size(), 2u);
    for (const auto& seen : tap.frames) {
        EXPECT_EQ(seen.direction, FrameDirection::Received);
        EXPECT_EQ(seen.link, LINK_NET);
    }
    EXPECT_EQ(tap.frames[0].bytes, good);
    EXPECT_EQ(tap.frames[1].bytes, bad);
    EXPECT_NE(Describe(tap.frames[1].bytes).find("check bad"), std::string::npos);
}

} // namespace
