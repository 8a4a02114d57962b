#include "TestBroker.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const std::chrono::milliseconds kBound(20000);
}

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

std::string MakeTempFolder(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

bool WriteFile(const std::string& path, const std::string& text, unsigned mode) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fchmod(fd, mode); // whatever the umask took away
    close(fd);
    return ok;
}

CTestBroker::CTestBroker() : m_dir(MakeTempFolder("kx507-broker")) {}

CTestBroker::~CTestBroker() {
    Stop();
    std::error_code ignored;
    if (!m_dir.empty())
        std::filesystem::remove_all(m_dir, ignored);
}

bool CTestBroker::Start(const std::vector<std::string>& extraConfig, bool mainListener) {
    if (m_dir.empty())
        return false;
    if (m_port == 0)
        m_port = FreeLoopbackPort();
    std::string config =
        (mainListener ? "listener " + std::to_string(m_port) + " 127.0.0.1\n" : std::string()) +
        "log_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
        "log_timestamp false\n";
    // Started as root it would become the "mosquitto" user, who cannot read
    // the private folder's password file.
    if (geteuid() == 0)
        config += "user root\n";
    bool auth = false;
    for (const std::string& line : extraConfig) {
        config += line + "\n";
        auth = auth || line.rfind("password_file", 0) == 0;
    }
    if (!auth)
        config += "allow_anonymous true\n";
    const std::string path = m_dir + "/mosquitto.conf";
    if (!WriteFile(path, config, 0600))
        return false;
    m_broker = std::make_unique<CChildProcess>();
    // Line-buffered, so that its "running" line arrives when it is written.
    if (!m_broker->Start("/usr/bin/stdbuf", {"-oL", "/usr/sbin/mosquitto", "-c", path}))
        return false;
    // "mosquitto version 2.0.11 running"
    return m_broker->WaitForOut(" running", kBound);
}

void CTestBroker::Stop() {
    if (!m_broker)
        return;
    m_broker->Signal(SIGTERM);
    const ChildResult result = m_broker->Wait(kBound);
    m_lastOutput += result.out + result.err;
    m_broker.reset();
}

bool CTestBroker::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) {
    return m_broker && m_broker->WaitForOut(text, bound);
}

std::string CTestBroker::Output() const {
    return m_lastOutput + (m_broker ? m_broker->Out() : std::string());
}

std::string CTestBroker::AddUser(const std::string& user, const std::string& password) {
    const std::string file = m_dir + "/passwords";
    const bool exists = std::filesystem::exists(file);
    std::vector<std::string> args;
    if (!exists)
        args.push_back("-c");
    args.insert(args.end(), {"-b", file, user, password});
    const ChildResult result = RunChild("/usr/bin/mosquitto_passwd", args, {}, kBound);
    if (!result.exited || result.exitCode != 0)
        return {};
    chmod(file.c_str(), 0600);
    return file;
}
