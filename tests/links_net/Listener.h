// A bare loopback peer for the network link tests: it sees and drops the
// connections it is offered, where the device simulator would answer them.
#pragma once

#include <string>

namespace nettest {

// A TCP socket on a loopback address and a port the kernel picks. Listening,
// it detects offered connections and drops them; bound only, it
// reserves a port on which every connect is refused.
class Listener {
public:
    explicit Listener(const std::string& address, bool listening = true, int backlog = 4);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool Listen(int backlog = 4); // a bound-only socket starts listening
    int Port() const { return m_port; }
    bool Ok() const { return m_fd >= 0; }
    enum class Drop {
        Close,       // plain close (FIN)
        FinThenReset // FIN first, then an abortive close (RST)
    };
    // Accepts and drops every connection waiting in the backlog; true when
    // there was one.
    bool Offered(Drop how = Drop::Close);

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace nettest
