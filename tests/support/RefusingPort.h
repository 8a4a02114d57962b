// A loopback port bound without listening: every connect to it is refused at
// once, the way a device whose network module is off refuses it.
#pragma once

#include <string>

class CRefusingPort {
public:
    explicit CRefusingPort(const std::string& address); // a 127.x.y.z of the test's own
    ~CRefusingPort();
    CRefusingPort(const CRefusingPort&) = delete;
    CRefusingPort& operator=(const CRefusingPort&) = delete;

    bool Ok() const { return m_port != 0; } // bound, with a port of its own
    int Port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};
