// The TCP and pty servers end to end, with a small client in the test.
#include "SimTestSupport.h"

#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/ReplyWriter.h"
#include "sim/TcpServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace simtest;
using kxsim::Faults;
using kxsim::KxDevice;

namespace {

constexpr int kWaitMs = 3000; // bound for every read: no test can hang

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void Reset(int fd = -1) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Stops the server on another thread and says whether that ended in time.
template <class Server> bool StopsWithin(Server& server, int ms) {
    auto done = std::async(std::launch::async, [&server] { server.Stop(); });
    const bool inTime = done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    done.wait(); // never leave the thread behind, even on failure
    return inTime;
}

template <class Pred> bool WaitUntil(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string TempName(const char* tag) {
    return "/tmp/kx507-simtest-" + std::string(tag) + "-" + std::to_string(getpid());
}

class SimTcp : public ::testing::Test {
protected:
    void StartOn(const std::string& address) {
        m_address = address;
        ASSERT_TRUE(m_server.Start(address, 0)) << m_server.Error();
    }
    int Connect() { return ConnectTcp(m_address, m_server.Port()); }

    KxDevice m_device;
    kxsim::TcpServer m_server{m_device};
    std::string m_address;
};

TEST_F(SimTcp, AnswersEachRequestOverOneConnection) {
    StartOn("127.0.207.1");
    Fd c(Connect());
    ASSERT_GE(c.get(), 0);
    ASSERT_TRUE(WriteAll(c.get(), VersionQuery(3, 11)));
    const Reply v = ReadReply(c.get(), kWaitMs);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.Subject(), 1);
    EXPECT_EQ(v.Nonce(), 11);

    // Two requests in one write, then a device-side change between queries.
    Bytes both = SetRequest(Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3);
    const Bytes q = StateQuery(3);
    both.insert(both.end(), q.begin(), q.end());
    ASSERT_TRUE(WriteAll(c.get(), both));
    EXPECT_EQ(ReadReply(c.get(), kWaitMs).Code(), 0x51);
    EXPECT_EQ(ReadReply(c.get(), kWaitMs).Payload()[0], 1);
    m_device.SetPath(0);
    ASSERT_TRUE(WriteAll(c.get(), q));
    EXPECT_EQ(ReadReply(c.get(), kWaitMs).Payload()[0], 0);
    EXPECT_EQ(m_server.Connections(), 1);
}

TEST_F(SimTcp, ChunkedRepliesArriveWhole) {
    StartOn("127.0.207.2");
    for (int chunk : {1, 4, 29}) {
        SCOPED_TRACE(chunk);
        Faults f;
        f.chunkSize = chunk;
        f.chunkDelayMs = 2;
        f.noiseBytes = 3;
        m_device.SetFaults(f);
        Fd c(Connect());
        ASSERT_TRUE(WriteAll(c.get(), VersionQuery()));
        const Reply r = ReadReply(c.get(), kWaitMs);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.noise, 3u);
    }
}

TEST_F(SimTcp, ClosesAfterNRepliesAndServesTheNextConnection) {
    StartOn("127.0.207.3");
    Faults f;
    f.closeAfterReplies = 2;
    m_device.SetFaults(f);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Fd c(Connect());
        ASSERT_GE(c.get(), 0);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(WriteAll(c.get(), StateQuery()));
            EXPECT_TRUE(ReadReply(c.get(), kWaitMs).ok);
        }
        EXPECT_TRUE(PeerClosed(c.get(), kWaitMs));
    }

    f.closeAfterReplies = 0;
    m_device.SetFaults(f);
    Fd c(Connect());
    EXPECT_TRUE(PeerClosed(c.get(), kWaitMs)) << "0: dropped before any reply";
    EXPECT_EQ(m_server.Connections(), 3);
}

TEST_F(SimTcp, ANewConnectionStartsWithAnEmptyParser) {
    StartOn("127.0.207.4");
    const Bytes v = VersionQuery();
    {
        Fd c(Connect());
        ASSERT_TRUE(WriteAll(c.get(), Bytes(v.begin(), v.begin() + 20)));
    }
    Fd c(Connect());
    ASSERT_TRUE(WriteAll(c.get(), v));
    const Reply r = ReadReply(c.get(), kWaitMs);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.Subject(), 1);
    EXPECT_EQ(m_device.GetCounters().badRequests, 0);
}

TEST_F(SimTcp, StopsPromptlyInTheMiddleOfASlowReply) {
    StartOn("127.0.207.5");
    Faults f;
    f.chunkSize = 1;
    f.chunkDelayMs = 60000;
    m_device.SetFaults(f);
    Fd c(Connect());
    ASSERT_TRUE(WriteAll(c.get(), StateQuery()));
    EXPECT_TRUE(ReadReply(c.get(), 100).frame.empty()) << "only the first bytes came";
    EXPECT_TRUE(StopsWithin(m_server, 5000));
    EXPECT_FALSE(m_server.Running());
}

TEST_F(SimTcp, OnlyLoopbackAddressesAreServed) {
    // Start refuses these before any socket exists.
    for (const char* address :
         {"10.0.0.1", "0.0.0.0", "192.168.1.10", "localhost", "127.0.0", "::1", ""}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(m_server.Start(address, 0));
        EXPECT_FALSE(m_server.Running());
        EXPECT_NE(m_server.Error(), "");
    }
    StartOn("127.0.207.6");
    EXPECT_FALSE(m_server.Start("127.0.207.6", 0)) << "already running";
    m_server.Stop();
    StartOn("127.0.207.6"); // a stopped server starts again
    Fd c(Connect());
    ASSERT_TRUE(WriteAll(c.get(), StateQuery()));
    EXPECT_TRUE(ReadReply(c.get(), kWaitMs).ok);
}

class SimPty : public ::testing::Test {
protected:
    void TearDown() override {
        m_server.Stop();
        unlink(m_link.c_str());
    }

    KxDevice m_device;
    kxsim::PtyServer m_server{m_device};
    std::string m_link = TempName("link");
};

TEST_F(SimPty, AnswersThroughTheSymlinkAndKeepsServingAfterTheUserLeaves) {
    ASSERT_TRUE(m_server.Start(m_link)) << m_server.Error();
    char target[128] = {};
    ASSERT_GT(readlink(m_link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), m_server.SlavePath());

    for (int open = 0; open < 3; ++open) { // closing the slave must not end the service
        SCOPED_TRACE(open);
        Faults f;
        f.chunkSize = open; // 0 (whole), 1, 2
        m_device.SetFaults(f);
        Fd c(OpenPtySlave(m_link));
        ASSERT_GE(c.get(), 0);
        ASSERT_TRUE(WriteAll(c.get(), VersionQuery(1, static_cast<std::uint8_t>(open))));
        const Reply r = ReadReply(c.get(), kWaitMs);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.Nonce(), open);
    }
    m_server.Stop();
    struct stat st {};
    EXPECT_NE(lstat(m_link.c_str(), &st), 0) << "the symlink goes with the server";
}

TEST_F(SimPty, CloseAfterRepliesHangsUpAndServesOnANewTerminal) {
    ASSERT_TRUE(m_server.Start(m_link)) << m_server.Error();
    Faults f;
    f.closeAfterReplies = 1;
    m_device.SetFaults(f);
    const std::string first = m_server.SlavePath();
    Fd c(OpenPtySlave(m_link));
    ASSERT_TRUE(WriteAll(c.get(), StateQuery()));
    EXPECT_TRUE(ReadReply(c.get(), kWaitMs).ok);
    EXPECT_TRUE(PeerClosed(c.get(), kWaitMs)) << "reads fail once the device hung up";
    ASSERT_TRUE(WaitUntil([this] { return m_server.HangUps() == 1; }));
    EXPECT_NE(m_server.SlavePath(), first);

    Fd again(OpenPtySlave(m_link)); // the link name follows the new terminal
    ASSERT_GE(again.get(), 0);
    ASSERT_TRUE(WriteAll(again.get(), StateQuery()));
    EXPECT_TRUE(ReadReply(again.get(), kWaitMs).ok);
}

// A second Start is refused and leaves the running server, its terminal and
// its link as they were.
TEST_F(SimPty, StartOnARunningServerKeepsItServing) {
    ASSERT_TRUE(m_server.Start(m_link)) << m_server.Error();
    const std::string slave = m_server.SlavePath();
    Fd c(OpenPtySlave(m_link));
    ASSERT_GE(c.get(), 0);

    EXPECT_FALSE(m_server.Start(m_link));
    EXPECT_EQ(m_server.Error(), "already running");
    EXPECT_TRUE(m_server.Running());
    EXPECT_EQ(m_server.SlavePath(), slave);
    char target[128] = {};
    ASSERT_GT(readlink(m_link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), slave);
    ASSERT_TRUE(WriteAll(c.get(), StateQuery()));
    EXPECT_TRUE(ReadReply(c.get(), kWaitMs).ok) << "the open terminal is still served";
}

TEST_F(SimPty, ANameThatIsNotASymlinkIsLeftAlone) {
    Fd file(open(m_link.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    EXPECT_FALSE(m_server.Start(m_link));
    EXPECT_NE(m_server.Error(), "");
    struct stat st {};
    ASSERT_EQ(lstat(m_link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(m_server.Start()) << "without a link it serves";
}

// A peer that never reads: the writer waits for room, yet a stop ends the wait.
TEST(SimReplyWriter, AStopEndsTheWaitForAPeerThatDoesNotRead) {
    int data[2], stop[2];
    ASSERT_EQ(pipe2(data, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(stop, O_NONBLOCK | O_CLOEXEC), 0);
    Fd r(data[0]), w(data[1]), sr(stop[0]), sw(stop[1]);
    const Bytes filler(4096, 0x11);
    while (write(w.get(), filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    auto result = std::async(std::launch::async, [&] {
        return kxsim::WriteReply(w.get(), StateQuery(), Faults{}, sr.get());
    });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "it waits";
    ASSERT_EQ(write(sw.get(), "x", 1), 1);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), kxsim::WriteResult::Stopped);
}

} // namespace
