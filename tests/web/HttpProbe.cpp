#include "HttpProbe.h"

#include "tests/support/SendAll.h"
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

using Clock = std::chrono::steady_clock;

CHttpProbe::~CHttpProbe() {
    Close();
}

bool CHttpProbe::Connect() {
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    inet_pton(AF_INET, m_address.c_str(), &address.sin_addr);
    return m_fd >= 0 &&
           connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool CHttpProbe::Send(const std::string& bytes) {
    return SendAll(m_fd, bytes);
}

namespace {

// -1 closed or failed, 0 nothing within the time, else bytes read.
ssize_t ReadOnce(int fd, std::string& into, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0)
        return 0;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return -1;
    into.append(buffer, static_cast<std::size_t>(n));
    return n;
}

} // namespace

std::string CHttpProbe::ReadAll(std::chrono::milliseconds bound) {
    std::string text;
    const auto until = Clock::now() + bound;
    while (Clock::now() < until && ReadOnce(m_fd, text, until) >= 0) {
    }
    return text;
}

std::string CHttpProbe::ReadSome(std::size_t count, std::chrono::milliseconds bound) {
    std::string text;
    const auto until = Clock::now() + bound;
    while (text.size() < count && Clock::now() < until && ReadOnce(m_fd, text, until) >= 0) {
    }
    return text;
}

bool CHttpProbe::WaitClosed(std::chrono::milliseconds bound) {
    std::string ignored;
    const auto until = Clock::now() + bound;
    while (Clock::now() < until)
        if (ReadOnce(m_fd, ignored, until) < 0)
            return true;
    return false;
}

void CHttpProbe::Close() {
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

ProbeReply CHttpProbe::Request(const std::string& method, const std::string& target,
                               const std::string& headers, const std::string& body) {
    if (!Connect())
        return {};
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + HostHeader() +
                          "\r\nConnection: close\r\n" + headers;
    if (!body.empty() || method == "POST")
        request +=
            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
    request += "\r\n" + body;
    if (!Send(request))
        return {};
    const ProbeReply reply = ParseReply(ReadAll(std::chrono::seconds(20)));
    Close();
    return reply;
}

ProbeReply ParseReply(const std::string& raw) {
    ProbeReply reply;
    const std::size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return reply;
    reply.status = std::atoi(raw.c_str() + 9);
    std::size_t line = raw.find("\r\n") + 2;
    while (line < end) {
        const std::size_t next = raw.find("\r\n", line);
        const std::string header = raw.substr(line, next - line);
        const std::size_t colon = header.find(':');
        std::string name = header.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[name] = value;
        line = next + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}
