// The serial worker against a pseudo-terminal whose master the test holds:
// a device that never answers, a write the driver cannot take at once, a
// device that vanishes, and input that nobody reads.
#include "PtyPair.h"
#include "SerialLinkFixture.h"
#include "TraceCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct TimedFrame {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
};

bool IsStatePoll(const Bytes& f) {
    return f.size() == 29 && f[0] == 0x5A && f[1] == 0x5A && f[2] == 0x5A && f[3] == 0xAE &&
           f[4] == CMD_QUERY && f[5] == LINK_SERIAL && f[9] == SUBJ_STATE &&
           f[27] == FrameCheck(f.data()) && f[28] == 0xAA;
}

} // namespace

class SerialLineTest : public SerialLinkFixture {
protected:
    void Start(const SerialTimings& timings, DWORD mask = EV_RXCHAR | EV_RXFLAG | EV_CTS) {
        StartLink(m_pty.SlavePath(), timings, mask);
    }
    // Frames of 29 bytes as the device sees them, until the link gives up or
    // `bound` passes.
    std::vector<TimedFrame> FramesUntilLinkError(std::chrono::milliseconds bound) {
        std::vector<TimedFrame> frames;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            Bytes b = m_pty.Read(29, 20ms);
            if (!b.empty()) {
                b = Concat(b, m_pty.Read(29 - b.size(), 500ms));
                frames.push_back({b, std::chrono::steady_clock::now()});
            } else if (m_target.CountOf(WM_LINK_ERROR) > 0) {
                break;
            }
        }
        return frames;
    }
    static Bytes Concat(Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // Close, bounded: it must return once the worker has ended.
    bool ClosesPromptly() {
        auto closing = std::async(std::launch::async, [&] { return m_port->Close(); });
        return closing.wait_for(2s) == std::future_status::ready && closing.get() == 1;
    }

    PtyPair m_pty;
};

TEST_F(SerialLineTest, SilentDeviceGetsThePollThreeTimesThenTheLinkIsGivenUp) {
    Start(SerialTimings{}.Scaled(0.05));
    const auto frames = FramesUntilLinkError(5s);

    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, 1s));
    ASSERT_EQ(frames.size(), 3u) << "written when prepared, after the first and the third time-out";
    for (const auto& f : frames) {
        EXPECT_TRUE(IsStatePoll(f.bytes));
        EXPECT_EQ(f.bytes, frames[0].bytes) << "the same frame is repeated, not rebuilt";
    }
    // One time-out lies between the first two writes, two between the last two.
    const auto first = frames[1].at - frames[0].at;
    const auto second = frames[2].at - frames[1].at;
    EXPECT_GT(second, first * 1.4);
    EXPECT_EQ(m_target.Messages(), (std::vector<PostedMessage>{{WM_LINK_ERROR, LINK_SERIAL, 0}}));

    EXPECT_TRUE(ClosesPromptly()) << "the worker ended after giving up";
    EXPECT_TRUE(m_pty.Read(1, 100ms).empty()) << "nothing written after the link was given up";
}

TEST_F(SerialLineTest, UnreadInputNeitherSpinsTheWorkerNorStarvesItsTimeOuts) {
    // Without EV_RXCHAR in the mask the link never reads; bytes from the line
    // keep the descriptor readable for good.
    Start(SerialTimings{}.Scaled(0.05), EV_CTS);
    ASSERT_TRUE(IsStatePoll(m_pty.Read(29, 2s)));
    m_pty.Write(Bytes(64, 0x11));

    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, 5s))
        << "the time-out path still runs and gives the link up";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 1u);
    EXPECT_TRUE(ClosesPromptly());
}

TEST_F(SerialLineTest, WriteTheDriverCannotTakeAtOnceIsCompleted) {
    SerialTimings timings = SerialTimings{}.Scaled(0.1);
    timings.writeWaitMs = 5000;
    const auto timeoutCycle =
        std::chrono::milliseconds(timings.pollWaitMs + timings.timeoutPauseMs);
    // A second opener fills the line's output so that the next write finds
    // no room at all (as root the exclusive mode does not keep us out).
    const int filler = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    Start(timings);
    const Bytes poll = m_pty.Read(29, 2s);
    const auto firstWrite = std::chrono::steady_clock::now();
    ASSERT_TRUE(IsStatePoll(poll));

    std::size_t filled = 0;
    const Bytes chunk(256, 0x11);
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
        ssize_t n;
        while ((n = write(filler, chunk.data(), size)) > 0)
            filled += static_cast<std::size_t>(n);
    }
    ASSERT_GT(filled, 0u);
    // The rewrite after the first time-out meets the full line and must wait
    // for room. Make room half-way to the next rewrite (after the third
    // time-out), so that only a completed first rewrite can arrive in time.
    std::this_thread::sleep_until(firstWrite + 2 * timeoutCycle);
    const Bytes all = m_pty.Read(filled + 29, timeoutCycle / 2);
    close(filler);

    ASSERT_EQ(all.size(), filled + 29);
    EXPECT_EQ(Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(filled)),
              Bytes(filled, 0x11));
    EXPECT_EQ(Bytes(all.end() - 29, all.end()), poll)
        << "the whole frame followed once there was room";
    EXPECT_EQ(m_target.CountOf(WM_LINK_ERROR), 0u);
}

TEST_F(SerialLineTest, VanishedDeviceIsAFailedReadAndEndsTheLink) {
    SerialTimings timings = SerialTimings{}.Scaled(0.05);
    timings.pollWaitMs = 60000; // the time-out path cannot be what ends the link
    Start(timings);
    ASSERT_TRUE(IsStatePoll(m_pty.Read(29, 2s)));
    m_pty.CloseMaster();

    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, 3s));
    EXPECT_EQ(m_target.Messages().front(), (PostedMessage{WM_LINK_ERROR, LINK_SERIAL, 0}));
    EXPECT_TRUE(ClosesPromptly());
}

TEST_F(SerialLineTest, ReadsThatFindNoInputRewriteTheFrameAndFinallyDropTheRequest) {
    // Junk bytes one at a time: each wake-up reads what came and then finds
    // the input empty. The waits are far too long to time out here, so every
    // rewrite comes from the empty reads.
    SerialTimings timings = SerialTimings{}.Scaled(0.05);
    timings.queuedWaitMs = timings.pollWaitMs = timings.pollSyncedWaitMs = 600000;
    QueueRequest(SUBJ_VERSION);
    Start(timings);
    const Bytes frame = m_pty.Read(29, 2s);
    ASSERT_EQ(frame.size(), 29u);

    std::vector<std::size_t> junkBeforeEachWrite; // junk bytes sent since the last write
    std::size_t junk = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (m_target.CountOf(WM_LINK_ERROR) == 0 && std::chrono::steady_clock::now() < deadline) {
        m_pty.Write(Bytes{0x00});
        ++junk;
        const Bytes again = m_pty.Read(29, 10ms);
        if (!again.empty()) {
            const Bytes whole = Concat(again, m_pty.Read(29 - again.size(), 1s));
            EXPECT_EQ(whole, frame) << "the same frame again";
            junkBeforeEachWrite.push_back(junk);
            junk = 0;
        }
    }
    ASSERT_TRUE(m_target.WaitForMessage(WM_LINK_ERROR, 1s));
    ASSERT_EQ(junkBeforeEachWrite.size(), 3u) << "written again with Retry 1, 2 and 3";
    for (std::size_t n : junkBeforeEachWrite)
        EXPECT_GT(n, 20u) << "a rewrite only after more than 20 empty reads";
    EXPECT_GT(junk, 20u) << "and the link given up only after 20 more";
    EXPECT_EQ(QueuedCount(), 0u) << "the request in flight was dropped";
    EXPECT_EQ(m_target.Messages(), (std::vector<PostedMessage>{{WM_LINK_ERROR, LINK_SERIAL, 0}}));
    EXPECT_TRUE(ClosesPromptly());
}

// Each pause of the pacing, made far longer than the bound on Close: waiting
// one out would fail the test.
struct PauseRow {
    const char* name;
    int SerialTimings::*pause;
    int SerialTimings::*shortWait; // made short, so that the worker reaches the pause
    const char* before;            // the trace line written just before the pause
};

class SerialClosePause : public SerialLineTest, public testing::WithParamInterface<PauseRow> {};

TEST_P(SerialClosePause, CloseDoesNotWaitOutThePause) {
    SerialTimings timings = SerialTimings{}.Scaled(0.05);
    timings.*(GetParam().pause) = 120000;
    if (GetParam().shortWait)
        timings.*(GetParam().shortWait) = 1;
    TraceCapture trace;
    Start(timings);
    ASSERT_TRUE(WaitUntil([&] { return !trace.With(GetParam().before).empty(); }, 5s));
    auto closing = std::async(std::launch::async, [&] { return m_port->Close(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "Close waited out the pause";
    EXPECT_EQ(closing.get(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, SerialClosePause,
    testing::Values(PauseRow{"EndOfCycle", &SerialTimings::cyclePauseMs, nullptr, "AAd 后\n"},
                    PauseRow{"StartOfTimeOutCycle", &SerialTimings::timeoutPauseMs,
                             &SerialTimings::pollWaitMs, "258Event 8  \n"}),
    [](const testing::TestParamInfo<PauseRow>& row) { return std::string(row.param.name); });
