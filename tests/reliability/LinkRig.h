// One simulated KX507 reachable over all three links at once: TCP on a
// loopback address, a pseudo-terminal, and a simulated HID device, all in
// front of the same device, as one unit with three interfaces. Shared by the
// reliability tests and the benchmarks.
#pragma once

#include "connection/LinkController.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/TcpServer.h"
#include "sim/hid/SimHidBackend.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

const char* LinkName(int kind); // "serial", "usb", "net"

class CLinkRig {
public:
    using Clock = std::chrono::steady_clock;

    // netAddress: a 127.x.y.z address of the caller's own.
    explicit CLinkRig(std::string netAddress);
    ~CLinkRig();
    CLinkRig(const CLinkRig&) = delete;
    CLinkRig& operator=(const CLinkRig&) = delete;

    // Starts the three interfaces; netPort 0 picks a free port.
    bool Start(std::string& error, int netPort = 0);
    void Stop();

    kxsim::KxDevice& Device() { return m_device; }
    IHidBackend* Hid() { return &m_hid; }
    kxsim::TcpServer& Tcp() { return m_tcp; }
    kxsim::PtyServer& Pty() { return m_pty; }
    const std::string& NetAddress() const { return m_netAddress; }
    std::string HidPath() const { return m_hidPath; }

    // The caller's timings with the network link pointed at the server's port.
    LinkTimings Timings(const LinkTimings& base) const;
    // The connect button of a link (kind 1 to 3); a second click disconnects.
    void ConnectClick(CLinkController& controller, int kind) const;
    // A device that left the bus (closeAfterReplies on USB) comes back under
    // a new path, as a replugged device does.
    void ReplugHid();
    // Replugs when no device is listed.
    void EnsureHidPresent();

    // When the device last produced a reply with this command code, or took a
    // request with it (epoch: never).
    Clock::time_point LastReplyAt(std::uint8_t code) const;
    Clock::time_point LastRequestAt(std::uint8_t code) const;

private:
    void Observe(bool incoming, const kxsim::Bytes& frame);

    std::string m_netAddress;
    kxsim::KxDevice m_device;
    kxsim::TcpServer m_tcp{m_device};
    kxsim::PtyServer m_pty{m_device};
    kxsim::SimHidBackend m_hid;
    std::string m_hidPath;
    int m_hidPlugs = 0;
    // Nanoseconds since the clock's epoch, by code; written on the servers' threads.
    std::array<std::atomic<long long>, 256> m_replyAt{};
    std::array<std::atomic<long long>, 256> m_requestAt{};
};
