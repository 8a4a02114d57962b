// Malformed address texts and port names, through the connection control and
// through kx507ctl: each gets the link's "unable to open" message (the tool:
// exit code 2), nothing crashes, nothing that is not a terminal device is
// opened, and no connection is attempted, let alone one that leaves
// 127.0.0.0/8.
#include "tests/connection/ControllerFixture.h"
#include "tests/ctl/ChildProcess.h"

#include "protocol/FrameBuffers.h"

#include <arpa/inet.h>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Every connect this process makes, as "address:port" (IPv4) or "family N".
std::mutex g_connectsMutex;
std::vector<std::string> g_connects;

std::vector<std::string> Connects() {
    std::lock_guard<std::mutex> lock(g_connectsMutex);
    return g_connects;
}

} // namespace

// Stands in front of the C library's connect for the whole test program, so
// that any connection attempt, wherever it comes from, is seen.
extern "C" int connect(int fd, const sockaddr* address, socklen_t size) {
    using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
    static const ConnectFn real = [] {
        void* symbol = dlsym(RTLD_NEXT, "connect");
        ConnectFn fn = nullptr;
        std::memcpy(&fn, &symbol, sizeof fn);
        return fn;
    }();
    std::string seen = "family ?";
    if (address && size >= sizeof(sockaddr_in) && address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        seen = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    } else if (address) {
        seen = "family " + std::to_string(address->sa_family);
    }
    {
        std::lock_guard<std::mutex> lock(g_connectsMutex);
        g_connects.push_back(seen);
    }
    return real ? real(fd, address, size) : -1;
}

namespace {

using namespace std::chrono_literals;

// Files under /dev (the only place the serial link takes absolute paths
// from) that are not terminals, watched for being opened.
class NonTerminals {
public:
    NonTerminals() {
        const std::string base = "/dev/shm/kx507-bad-input-" + std::to_string(getpid());
        file = base + "-file";
        dir = base + "-dir";
        fifo = base + "-fifo";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ok = fd >= 0 && write(fd, "keep", 4) == 4;
        if (fd >= 0)
            close(fd);
        ok = ok && mkdir(dir.c_str(), 0700) == 0 && mkfifo(fifo.c_str(), 0600) == 0;
        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const std::string& path : {file, dir, fifo})
            ok = ok && inotify_add_watch(m_inotify, path.c_str(), IN_OPEN | IN_MODIFY) >= 0;
    }
    ~NonTerminals() {
        if (m_inotify >= 0)
            close(m_inotify);
        unlink(file.c_str());
        rmdir(dir.c_str());
        unlink(fifo.c_str());
    }
    // Whether any of them was opened (or written) since the last call.
    bool Touched() {
        alignas(inotify_event) char buffer[4096];
        bool touched = false;
        while (read(m_inotify, buffer, sizeof buffer) > 0)
            touched = true;
        return touched;
    }

    std::string file, dir, fifo;
    bool ok = false;

private:
    int m_inotify = -1;
};

bool IsLoopback(const std::string& seen) {
    return seen.rfind("127.", 0) == 0;
}

struct BadTarget {
    std::string text;
    const char* what;
};

std::vector<BadTarget> BadAddresses() {
    return {
        {"", "empty"},
        {"1.2.3", "three parts"},
        {"256.1.1.1", "part above 255"},
        {"1.2.3.4.5", "five parts"},
        {"a.b.c.d", "letters"},
        {"localhost", "a host name"},
        {" 1.2.3.4", "leading space"},
        {"1.2.3.4 ", "trailing space"},
        {"1. 2.3.4", "inner space"},
        {"127.0.0.1" + std::string(100000, '9'), "very long"},
        {"１.２.３.４", "full-width digits"},
    };
}

std::vector<BadTarget> BadPortNames(const NonTerminals& files) {
    return {
        {"", "empty"},
        {"../x", "outside /dev"},
        {"../../dev/tty", "walking out and back"},
        {"/dev/../etc/passwd", "a dot-dot path"},
        {"/etc/passwd", "absolute path outside /dev"},
        {files.file, "a regular file"},
        {files.dir, "a directory"},
        {files.fifo, "a FIFO"},
        {std::string(5000, 'x'), "very long"},
        {"ttyÜSB0", "non-ASCII"},
        {"NULL", "the list's text when no port was found"},
    };
}

class BadInput : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        ASSERT_TRUE(m_files.ok) << "cannot make the test files under /dev/shm";
        MakeController(TestTimings());
    }

    // A click with a bad target: the link's message, back to idle, and
    // nothing opened or connected.
    void ExpectRefused(const std::function<void()>& click, const std::string& message) {
        m_view.messages.clear();
        const std::size_t connects = Connects().size();
        click();
        EXPECT_EQ(m_view.messages, std::vector<std::string>{message});
        EXPECT_EQ(m_ctl->LinkKind(), LINK_NONE);
        EXPECT_EQ(m_ctl->State(), ConnectionState::Idle);
        EXPECT_EQ(Connects().size(), connects) << "a connection was attempted";
        EXPECT_FALSE(m_files.Touched()) << "a file that is no terminal was opened";
    }

    NonTerminals m_files;
};

TEST_F(BadInput, MalformedAddressesAreRefusedBeforeAnyConnection) {
    for (const BadTarget& t : BadAddresses()) {
        SCOPED_TRACE(t.what);
        ExpectRefused([&] { m_ctl->OnNetConnect(t.text); }, "不能打开WIFI网络");
    }
    // The watch on connect does see a proper address (nothing listens on
    // this port, so the attempt is refused): the check above can fail.
    const std::size_t before = Connects().size();
    LinkTimings timings = TestTimings();
    CRefusingPort refusing("127.0.63.1");
    timings.net.port = refusing.Port();
    MakeController(timings);
    m_view.messages.clear();
    m_ctl->OnNetConnect("127.0.63.1");
    EXPECT_EQ(m_view.messages, std::vector<std::string>{"不能打开WIFI网络"});
    EXPECT_EQ(Connects().size(), before + 1);
    for (const std::string& seen : Connects())
        EXPECT_TRUE(IsLoopback(seen)) << seen;
}

TEST_F(BadInput, PortNamesThatNameNoTerminalAreRefusedWithoutOpeningThem) {
    for (const BadTarget& t : BadPortNames(m_files)) {
        SCOPED_TRACE(t.what);
        ExpectRefused([&] { m_ctl->OnSerialConnect(t.text); }, "不能打开串口");
    }
    // The regular file is as it was.
    struct stat st {};
    ASSERT_EQ(stat(m_files.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // And the watch does see an opening: the checks above can fail.
    const int fd = open(m_files.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(m_files.Touched());
}

TEST_F(BadInput, TheToolEndsWithExitCodeTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string errorStart;
    };
    std::vector<Case> cases;
    for (const BadTarget& t : BadAddresses())
        cases.push_back({{"--net", t.text, "status"}, "不能打开WIFI网络"});
    for (const BadTarget& t : BadPortNames(m_files))
        cases.push_back({{"--serial", t.text, "switch", "b"}, "不能打开串口"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1].substr(0, 60));
        const ChildResult r = RunChild(KX507CTL_PATH, c.args, {}, 20s);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(m_files.Touched()) << "a file that is no terminal was opened";
    }
}

} // namespace
