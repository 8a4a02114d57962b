// Network link (LinkKind 3): TCP client to the device's network module on
// port 8899 at g_strIpAddress.
#pragma once

#include "platform/Win32Types.h"

#include <string>

// Dotted IPv4 text of the device. Starts at the program's fixed default;
// the window copies its address field here before connecting.
extern std::string g_strIpAddress;
extern const char* const kDefaultIpAddress;

struct NetTimings {
    int recvTimeoutMs = 2000;       // SO_RCVTIMEO
    int waitTimeoutMs = 2000;       // worker's wait
    int reconnectPauseMs = 2000;    // pause before a reconnect
    int passPauseMs = 20;           // end of a pass
    int recvPassPauseMs = 10;       // end of a receive pass
    int reconnectResetPauseMs = 10; // after each event reset in Reconnect
    int closeResetPauseMs = 700;    // after each event reset in Close
    int closeStopPollMs = 20;       // Close re-sets the stop event this often
    int retryLimit = 2;             // Retry above this gives the link up
    int port = 8899;
    NetTimings Scaled(double factor) const;
};

class CNetPort {
public:
    explicit CNetPort(const NetTimings& timings = NetTimings{});
    virtual ~CNetPort();
    CNetPort(const CNetPort&) = delete;
    CNetPort& operator=(const CNetPort&) = delete;

    BOOL Connect();     // to g_strIpAddress; FALSE leaves nothing behind
    BOOL StartThread(); // always TRUE
    BOOL Close();       // always TRUE

private:
    struct Impl;
    Impl* m_impl;
};
