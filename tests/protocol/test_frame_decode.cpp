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

std::string Describe(const Bytes& f, FrameDirection direction = FrameDirection::Received,
                     DecodeLanguage language = DecodeLanguage::English) {
    return DescribeFrame(f.data(), f.size(), direction, language);
}

// One row of a decoding table: a frame and the line it must read as.
struct DecodeRow {
    const char* name;
    FrameDirection direction;
    Bytes frame;
    std::string text;
};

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
    Bytes trailing = Reply(RSP_ACK, LINK_NET, SUBJ_STATE, 1, {}, 4);
    trailing.push_back(0x5A);
    trailing.push_back(0x01);
    struct Case {
        const char* name;
        Bytes frame;
        std::string text;
    };
    const Case cases[] = {
        {"noise is counted", noisy,
         "2 noise bytes, data state, link 3, nonce 42, echo 0, arg 1, length 15: B<->C, host, "
         "check ok"},
        {"bad check", badCheck,
         "data state, link 2, nonce 9, echo 0, arg 1, length 15: A<->C, slave, check bad (0x55, "
         "should be 0x54)"},
        {"bad terminator", badEnd,
         "ack, link 1, nonce 3, echo 0, arg 1, length 15, check ok, bad terminator 0x00"},
        {"bytes after the frame", trailing,
         "ack, link 3, nonce 4, echo 0, arg 1, length 0, check ok, 2 bytes after the frame"},
        {"cut short", {0x5A, 0x5A, 0x5A, 0xAE, 0xA2, 1, 0}, "incomplete frame"},
        {"too long before it is whole",
         {0x5A, 0x5A, 0x5A, 0xAE, 0x53, 1, 0, 0, 0, 1, 1, 120},
         "refused: Length 120 is too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.frame), c.text);
    }
    const BYTE three[] = {0x5A, 0x0F, 0xAA};
    EXPECT_EQ(FrameHex(three, 3), "5A 0F AA");
}

// Each code and subject, with the payload meaning the program gives it: a
// state is path and role, a version reply is text whatever its Length, and
// what the program does not read shows only its Arg byte and Length.
TEST_F(FrameDecode, EveryCodeAndSubjectReadsItsPayloadAsTheProgramDoes) {
    const Bytes state = Payload15({1, 1});
    const Bytes zeros = Payload15({});
    const Bytes shortVersion = {'Q', 'Z', '-', 'D', 'V', '1', '.', '0', '2'};
    const Bytes longVersion = [] {
        Bytes v = VersionPayload("QZ-DV1.02-long", 1);
        v.push_back('X'); // past the 15 bytes the program reads
        return v;
    }();
    const auto sent = FrameDirection::Sent;
    const auto received = FrameDirection::Received;
    const DecodeRow cases[] = {
        {"0xA1 set state", sent, Reply(CMD_SET_STATE, LINK_SERIAL, SUBJ_STATE, 1, state, 7),
         "set state, link 1, nonce 7, echo 0, arg 1, length 15: B<->C, host, check ok"},
        {"0xA1 with another subject", sent, Reply(CMD_SET_STATE, LINK_SERIAL, 3, 2, state, 7),
         "set subject 0x03, link 1, nonce 7, echo 0, arg 2, length 15, check ok"},
        {"0xA2 query version", sent, Reply(CMD_QUERY, LINK_NET, SUBJ_VERSION, 1, zeros, 5),
         "query version, link 3, nonce 5, echo 0, arg 1, length 15, check ok"},
        {"0xA2 query state", sent, Reply(CMD_QUERY, LINK_USB, SUBJ_STATE, 1, zeros, 5),
         "query state, link 2, nonce 5, echo 0, arg 1, length 15, check ok"},
        {"0x51 set ack without payload", received,
         Reply(RSP_SET_ACK, LINK_NET, SUBJ_STATE, 0, {}, 5),
         "set ack, link 3, nonce 5, echo 0, arg 0, length 0, check ok"},
        {"0x51 set ack with a payload", received,
         Reply(RSP_SET_ACK, LINK_NET, SUBJ_STATE, 1, state, 5),
         "set ack, link 3, nonce 5, echo 0, arg 1, length 15, check ok"},
        {"0x52 reject", received, Reply(RSP_REJECT, LINK_SERIAL, SUBJ_STATE, 4, state, 1),
         "reject, link 1, nonce 1, echo 0, arg 4, length 15, check ok"},
        {"0x53 version", received,
         Reply(RSP_DATA, LINK_SERIAL, SUBJ_VERSION, 1, VersionPayload("QZ-DV1.02", 0), 7),
         "data version, link 1, nonce 7, echo 0, arg 1, length 15: \"QZ-DV1.02\", slave, check "
         "ok"},
        {"0x53 version of Length 9", received,
         Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, 1, shortVersion, 2),
         "data version, link 3, nonce 2, echo 0, arg 1, length 9: \"QZ-DV1.02\", slave, check "
         "ok"},
        {"0x53 version of Length 16", received,
         Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, 1, longVersion, 2),
         "data version, link 3, nonce 2, echo 0, arg 1, length 16: \"QZ-DV1.02-long\", host, "
         "check ok"},
        {"0x53 version with Arg 0", received,
         Reply(RSP_DATA, LINK_NET, SUBJ_VERSION, 0, VersionPayload("QZ-DV1.02", 1), 2),
         "data version, link 3, nonce 2, echo 0, arg 0, length 15: \"QZ-DV1.02\", host, check "
         "ok"},
        {"0x53 state", received, Reply(RSP_DATA, LINK_USB, SUBJ_STATE, 1, Payload15({0, 0}), 3),
         "data state, link 2, nonce 3, echo 0, arg 1, length 15: A<->C, slave, check ok"},
        {"0x53 state with an unknown path", received,
         Reply(RSP_DATA, LINK_USB, SUBJ_STATE, 1, Payload15({7, 1}), 3),
         "data state, link 2, nonce 3, echo 0, arg 1, length 15: path 7, host, check ok"},
        {"0x53 subject 3", received, Reply(RSP_DATA, LINK_USB, 3, 9, state, 3),
         "data subject 0x03, link 2, nonce 3, echo 0, arg 9, length 15, check ok"},
        {"0x54 ack", received, Reply(RSP_ACK, LINK_SERIAL, SUBJ_STATE, 1, state, 0),
         "ack, link 1, nonce 0, echo 0, arg 1, length 15, check ok"},
        {"unknown code", received, Reply(0x77, LINK_NET, 9, 6, state, 1),
         "command 0x77, link 3, nonce 1, echo 0, arg 6, length 15, check ok"},
    };
    for (const DecodeRow& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.frame, c.direction), c.text);
    }
}

// Requests carry at most 98 payload bytes, replies 100, as the receive code
// takes them: a longer frame is refused whole or cut short.
TEST_F(FrameDecode, EachDirectionHasItsOwnLengthLimit) {
    const auto frame = [](std::size_t length) {
        return Reply(RSP_DATA, LINK_NET, 7, 1, Bytes(length, 0x11), 0);
    };
    const std::string refused = "refused: Length ";
    struct Case {
        FrameDirection direction;
        std::size_t length;
        bool decoded;
    };
    const Case cases[] = {
        {FrameDirection::Sent, 98, true},       {FrameDirection::Sent, 99, false},
        {FrameDirection::Received, 99, true},   {FrameDirection::Received, 100, true},
        {FrameDirection::Received, 101, false}, {FrameDirection::Received, 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) +
                     (c.direction == FrameDirection::Sent ? " sent" : " received"));
        const std::string text = Describe(frame(c.length), c.direction);
        if (c.decoded)
            EXPECT_EQ(text, "data subject 0x07, link 3, nonce 0, echo 0, arg 1, length " +
                                std::to_string(c.length) + ", check ok");
        else
            EXPECT_EQ(text, refused + std::to_string(c.length) + " is too long");
    }
}

TEST_F(FrameDecode, ChineseWindowReadsChineseDecoding) {
    Bytes badCheck = Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Payload15({1, 0}), 9);
    badCheck[27] ^= 0x01;
    Bytes noisy = Reply(RSP_DATA, LINK_SERIAL, SUBJ_VERSION, 1, VersionPayload("QZ-DV1.02", 1));
    noisy.insert(noisy.begin(), 0x07);
    noisy.back() = 0x00;
    noisy.push_back(0x5A);
    const DecodeRow cases[] = {
        {"query", FrameDirection::Sent, Reply(CMD_QUERY, LINK_NET, SUBJ_STATE, 1, Payload15({}), 5),
         "查询 状态, 链路 3, 随机数 5, 回显 0, 参数 1, 长度 15, 校验正确"},
        {"state with a bad check", FrameDirection::Received, badCheck,
         "数据 状态, 链路 3, 随机数 9, 回显 0, 参数 1, 长度 15: B<->C, 从机, 校验错误 (0x55, "
         "应为 0x54)"},
        {"noise, version, terminator, trailing", FrameDirection::Received, noisy,
         "1 个杂散字节, 数据 版本, 链路 1, 随机数 0, 回显 0, 参数 1, 长度 15: \"QZ-DV1.02\", "
         "主机, 校验正确, 结束符错误 0x00, 帧后多出 1 字节"},
        {"unknown code and subject", FrameDirection::Received, Reply(0x77, LINK_NET, 9, 6, {}, 1),
         "命令 0x77, 链路 3, 随机数 1, 回显 0, 参数 6, 长度 0, 校验正确"},
        {"data of another subject", FrameDirection::Received,
         Reply(RSP_DATA, LINK_NET, 3, 6, {}, 1),
         "数据 主题 0x03, 链路 3, 随机数 1, 回显 0, 参数 6, 长度 0, 校验正确"},
        {"cut short", FrameDirection::Received, {0x5A, 0x5A, 0x5A}, "帧不完整"},
        {"too long",
         FrameDirection::Sent,
         {0x5A, 0x5A, 0x5A, 0xAE, 0xA2, 1, 0, 0, 0, 1, 1, 99},
         "拒收: 长度 99 超限"},
    };
    for (const DecodeRow& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(c.frame, c.direction, DecodeLanguage::Chinese), c.text);
    }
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
    EXPECT_EQ(
        FrameLine(when, FrameDirection::Sent, "net", f.data(), f.size()),
        "12:34:56.789 net -> 5A 5A 5A AE A2 03 05 00 00 02 01 0F 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 00 A8 AA | query state, link 3, nonce 5, echo 0, arg 1, length 15, "
        "check ok");
    EXPECT_EQ(FrameLine(when, FrameDirection::Received, "serial", f.data(), 4),
              "12:34:56.789 serial <- 5A 5A 5A AE | incomplete frame");
}

// Raw runs of the wire and the fate of a write, in both languages.
TEST_F(FrameDecode, RawRunsAndWriteFatesReadAsWhatHappenedToThem) {
    const Bytes query = Reply(CMD_QUERY, LINK_SERIAL, SUBJ_STATE, 1, Payload15({}), 5);
    const Bytes oversize = {0x5A, 0x5A, 0x5A, 0xAE, 0x53, 3, 0, 0, 0, 2, 1, 120, 0, 0};
    const Bytes raw = {0x00, 0xFF, 0x11};
    const std::string queryText =
        "query state, link 1, nonce 5, echo 0, arg 1, length 15, check ok";
    struct Case {
        const char* name;
        FrameDirection direction;
        Bytes bytes;
        WireNote note;
        std::size_t written;
        std::string hex; // what the line shows as crossing the wire
        std::string english;
        std::string chinese;
    };
    const Case cases[] = {
        {"noise", FrameDirection::Received, raw, WireNote::Noise, 0, "00 FF 11",
         "noise, 3 bytes skipped", "杂散字节 3 个, 已跳过"},
        {"trailing", FrameDirection::Received, raw, WireNote::Trailing, 0, "00 FF 11",
         "3 bytes after the reply, dropped", "应答后多出 3 字节, 已丢弃"},
        {"ignored", FrameDirection::Received, raw, WireNote::Ignored, 0, "00 FF 11",
         "3 bytes of a refused reply, ignored", "被拒应答的 3 字节, 已忽略"},
        {"oversize", FrameDirection::Received, oversize, WireNote::Oversize, 0,
         "5A 5A 5A AE 53 03 00 00 00 02 01 78 00 00", "refused: Length 120 is too long",
         "拒收: 长度 120 超限"},
        {"whole write", FrameDirection::Sent, query, WireNote::Frame, 0, FrameHex(query.data(), 29),
         queryText, "查询 状态, 链路 1, 随机数 5, 回显 0, 参数 1, 长度 15, 校验正确"},
        {"failed write", FrameDirection::Sent, query, WireNote::WriteFailed, 0,
         FrameHex(query.data(), 29), queryText + ", write failed",
         "查询 状态, 链路 1, 随机数 5, 回显 0, 参数 1, 长度 15, 校验正确, 写入失败"},
        {"partial write", FrameDirection::Sent, query, WireNote::WritePartial, 10,
         FrameHex(query.data(), 10), queryText + ", write stopped after 10 of 29 bytes",
         "查询 状态, 链路 1, 随机数 5, 回显 0, 参数 1, 长度 15, 校验正确, 写入中断: 10 / 29 字节"},
    };
    const auto when = std::chrono::system_clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DescribeWire(c.bytes.data(), c.bytes.size(), c.direction, c.note, c.written),
                  c.english);
        EXPECT_EQ(DescribeWire(c.bytes.data(), c.bytes.size(), c.direction, c.note, c.written,
                               DecodeLanguage::Chinese),
                  c.chinese);
        const std::string line =
            FrameLine(when, c.direction, "serial", c.bytes.data(), c.bytes.size(),
                      DecodeLanguage::English, c.note, c.written);
        const std::string arrow = c.direction == FrameDirection::Sent ? " -> " : " <- ";
        EXPECT_EQ(line.substr(12), " serial" + arrow + c.hex + " | " + c.english);
    }
}

class RecordingTap : public IFrameTap {
public:
    void OnFrame(const TappedFrame& frame) override {
        std::lock_guard<std::mutex> lock(m_lock);
        frames.push_back({frame.direction, frame.linkKind,
                          Bytes(frame.bytes, frame.bytes + frame.count), frame.note});
    }
    struct Seen {
        FrameDirection direction;
        int link;
        Bytes bytes;
        WireNote note;
    };
    // The runs of one kind, in order.
    std::vector<Bytes> Of(WireNote note) {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<Bytes> runs;
        for (const Seen& seen : frames) {
            if (seen.note == note)
                runs.push_back(seen.bytes);
        }
        return runs;
    }
    std::vector<WireNote> Notes() {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<WireNote> notes;
        for (const Seen& seen : frames)
            notes.push_back(seen.note);
        return notes;
    }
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
    EXPECT_TRUE(tap.Of(WireNote::Frame).empty()) << "an incomplete reply is not tapped";
    EXPECT_EQ(Feed(LINK_NET, Bytes(good.begin() + 10, good.end())), 1);
    PrepareFrame();
    EXPECT_EQ(FeedByteByByte(LINK_NET, bad), 0);

    for (const auto& seen : tap.frames) {
        EXPECT_EQ(seen.direction, FrameDirection::Received);
        EXPECT_EQ(seen.link, LINK_NET);
    }
    const std::vector<Bytes> frames = tap.Of(WireNote::Frame);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], good);
    EXPECT_EQ(frames[1], bad);
    EXPECT_NE(Describe(frames[1]).find("check bad"), std::string::npos);
    EXPECT_EQ(tap.Of(WireNote::Noise), std::vector<Bytes>{Bytes({0x00, 0x11})});
}

// What makes no reply shows as it came: noise before a reply, the rest of a
// read after one, and a reply refused for its Length with what followed it.
TEST_F(FrameTapReceive, BytesThatMakeNoReplyReachTheTapAsRawRuns) {
    const Bytes good = Reply(RSP_DATA, LINK_NET, SUBJ_STATE, 1, Payload15({1, 1}));
    const Bytes noise = {0x00, 0xFF, 0x11};
    const Bytes trailing = {0xA5, 0x5B};
    Bytes read = noise;
    for (BYTE b : good)
        read.push_back(b);
    for (BYTE b : trailing)
        read.push_back(b);
    PrepareFrame();
    EXPECT_EQ(Feed(LINK_NET, read), 1);
    EXPECT_EQ(tap.Notes(),
              (std::vector<WireNote>{WireNote::Noise, WireNote::Frame, WireNote::Trailing}));
    EXPECT_EQ(tap.Of(WireNote::Noise), std::vector<Bytes>{noise});
    EXPECT_EQ(tap.Of(WireNote::Trailing), std::vector<Bytes>{trailing});

    // One byte at a time, as the serial link reads: the noise is still one run.
    tap.frames.clear();
    PrepareFrame();
    EXPECT_EQ(FeedByteByByte(LINK_NET, read), 0) << "the trailing bytes come after the reply";
    EXPECT_EQ(tap.Of(WireNote::Noise), std::vector<Bytes>{noise});
    EXPECT_EQ(tap.Of(WireNote::Frame), std::vector<Bytes>{good});

    // Refused at its Length byte: the header shows, the rest is ignored as it comes.
    m_command.ResetBuffers(LINK_NET, 0); // as a link does before it sends again
    tap.frames.clear();
    PrepareFrame();
    Bytes oversize = {0x5A, 0x5A, 0x5A, 0xAE, 0x53, LINK_NET, 0, 0, 0, 2, 1, 120};
    const Bytes header = oversize;
    for (int i = 0; i < 20; ++i)
        oversize.push_back(static_cast<BYTE>(i));
    EXPECT_EQ(Feed(LINK_NET, oversize), 0);
    EXPECT_EQ(Feed(LINK_NET, Bytes(10, 0x33)), 0);
    EXPECT_EQ(tap.Notes(),
              (std::vector<WireNote>{WireNote::Oversize, WireNote::Ignored, WireNote::Ignored}));
    EXPECT_EQ(tap.Of(WireNote::Oversize), std::vector<Bytes>{header});
    ASSERT_EQ(tap.Of(WireNote::Ignored).size(), 2u);
    EXPECT_EQ(tap.Of(WireNote::Ignored)[0].size(), 20u);
    EXPECT_EQ(tap.Of(WireNote::Ignored)[1], Bytes(10, 0x33));
}

} // namespace
