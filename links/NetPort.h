// Network link (LinkKind 3): TCP client to the device's network module on
// port 8899 at m_strIpAddress.
#pragma once

#include "links/FailureCause.h"
#include "links/Link.h"
#include "platform/Event.h"
#include "platform/LoopTask.h"
#include "platform/LoopWorker.h"
#include "platform/Win32Types.h"

#include <cstddef>
#include <string>

class CSession;

// Where m_strIpAddress starts: the program's fixed default.
extern const char* const kDefaultIpAddress;

struct NetTimings {
    int recvTimeoutMs = 2000;       // a reply (from its last byte) and a send
    int waitTimeoutMs = 2000;       // worker's wait
    int reconnectPauseMs = 2000;    // pause before a reconnect
    int passPauseMs = 20;           // end of a pass
    int recvPassPauseMs = 10;       // end of a receive pass
    int reconnectResetPauseMs = 10; // after each event reset in Reconnect
    int closeResetPauseMs = 700;    // after each event reset in Close
    int closeStopPollMs = 20;       // Close re-sets the stop event this often
    int retryLimit = 2;             // Retry above this gives the link up
    int port = 8899;
    // A black-holed address must not hold the window (or the worker, which
    // holds the session's m_csComm) without limit; the receive time-out is the natural bound.
    int connectTimeoutMs = 2000;
    // Receive errors other than reset, abort and time-out repeat at most this
    // often before they count as a failed receive.
    int recvErrorLimit = 3;
    NetTimings Scaled(double factor) const;
};

inline constexpr std::size_t NET_RECV_CHUNK_SIZE = 512;

inline constexpr std::size_t NET_EVENT_COUNT = 4;

// Strictly four dot-separated decimal parts of 1 to 3 digits, each 0 to 255,
// and nothing else (no white space, no embedded NUL, no octal or hex forms).
bool IsDottedIPv4(const std::string& text);

class CNetPort : public ILink {
public:
    // The session is not owned and must outlive the port.
    explicit CNetPort(CSession& session, const NetTimings& timings = NetTimings{});
    virtual ~CNetPort();
    CNetPort(const CNetPort&) = delete;
    CNetPort& operator=(const CNetPort&) = delete;

    BOOL Connect(); // to m_strIpAddress; FALSE leaves nothing behind
    // Connects to the dotted IPv4 address `address` (kept in m_strIpAddress).
    BOOL OpenTarget(const std::string& address) override;
    BOOL StartThread() override; // FALSE when the thread could not be created
    BOOL Close() override;       // always TRUE; never call it with the session's m_csComm held

    const NetTimings& Timings() const { return m_timings; }
    // The cause of the last failed connect, in words a user can act on.
    std::string LastCause() const override { return m_lastCause.Get(); }

    CSession& m_session;
    // Dotted IPv4 text of the device. The owner copies its address field here
    // before connecting; written by the owner's thread only.
    std::string m_strIpAddress;

private:
    enum { EV_STOP = 0, EV_FETCH = 1, EV_SEND = 2, EV_RECV = 3 };

    // The worker's body, run by the process's event loop: every pause and
    // every wait for the socket is a co_await, so that a hundred links cost
    // one thread.
    LoopTask<> RunWorker();
    LoopTask<BOOL> Reconnect();
    // The connection steps shared by Connect and Reconnect: a non-blocking
    // connect, then (after the wait, the caller's or the worker's) its result.
    // -1 when it failed (the cause is kept); otherwise the socket, with
    // inProgress telling whether the connect still runs.
    int BeginConnect(bool& inProgress);
    // error 0: the socket is the link's from now; otherwise it is closed and
    // the cause kept.
    BOOL FinishConnect(int s, int error);
    static int SocketError(int s); // a finished non-blocking connect's result
    CLastCause m_lastCause;
    void CloseSocket();
    LoopTask<BOOL> SendFrame();
    LoopTask<BOOL> ReadReply();
    LoopTask<> RetryProcedure();
    int FirstSetEvent(); // fetch, send, receive in that order; -1 for none
    CFlag& EventAt(int index);
    void SignalEvent(int index);
    void ResetEvent(int index);
    void NotifyClosed();
    bool StopRequested() const;
    int StopLimitMs() const; // the longest pass, with room to spare

    NetTimings m_timings;
    // The last receive call's bytes as handed to the parser. Guarded by m_csComm.
    BYTE m_byNetRecvChunk[NET_RECV_CHUNK_SIZE] = {};
    int m_socket = -1; // worker-owned while it runs; the window's before and after
    // The worker's alive flag and stop, on the shared event loop.
    CLoopWorker m_worker;
    // The worker's steps: set and reset by the worker alone (and by the
    // owner while no worker runs), so plain flags.
    CFlag m_hFetchEvent;
    CFlag m_hSendEvent;
    CFlag m_hRecvEvent;
    int m_nRecvTimeout;
};
