// A stand-in MQTT 5 broker that takes the login and every publish but
// refuses every subscription (reason 0x87, not authorised), as a broker
// with access rules does. Debian's mosquitto filters what it delivers
// instead and never refuses a subscription, so it cannot show this.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class CRefusingBroker {
public:
    CRefusingBroker() = default;
    ~CRefusingBroker(); // stops
    CRefusingBroker(const CRefusingBroker&) = delete;
    CRefusingBroker& operator=(const CRefusingBroker&) = delete;

    // Listens on address and a free port; serves one client at a time.
    bool Start(const std::string& address);
    void Stop();
    std::string Url() const;
    int Subscriptions() const { return m_subscriptions.load(); } // refused so far

private:
    void Run();
    void Serve(int fd);

    std::string m_address;
    int m_port = 0;
    int m_listen = -1;
    int m_stopPipe[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<int> m_subscriptions{0};
};
