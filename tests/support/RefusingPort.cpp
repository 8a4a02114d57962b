#include "RefusingPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

CRefusingPort::CRefusingPort(const std::string& address) {
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t size = sizeof a;
    if (m_socket >= 0 && inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
        bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        m_port = ntohs(a.sin_port);
}

CRefusingPort::~CRefusingPort() {
    if (m_socket >= 0)
        close(m_socket);
}
