// The bridge process: one broker connection for all its switchers, one
// CDeviceBridge (and thread) per switcher. Its own loop, on the owner's
// thread, takes the broker's events and hands each to the switcher it
// concerns, keeps systemd told (ready, status, watchdog), rereads the config
// on SIGHUP and ends on the stop. It sleeps until one of those says something.
#pragma once

#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/DeviceBridge.h"
#include "bridge/LogWriter.h"
#include "bridge/MqttClient.h"
#include "bridge/SystemdNotify.h"
#include "bridge/web/BridgeWeb.h"
#include "bridge/web/SwitcherBoard.h"
#include "connection/LinkEnvironment.h"
#include "connection/StopSignal.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class CBridge {
public:
    // args: the command line, read again at a reload. stop: asked (from a
    // signal handler) to end the bridge, may be nullptr. reloadFd: readable
    // when a reload is asked (a signalfd for SIGHUP), or -1.
    CBridge(const BridgeOptions& options, std::vector<std::string> args, const LinkEnvironment& env,
            const CStopSignal* stop, int reloadFd);
    ~CBridge();
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    int Run(); // the exit code

private:
    void StartDevice(const DeviceOptions& device);
    // Starts again the switchers whose thread could not start, once due.
    void RetryStarts();
    int MsToNextWake() const;
    int ScaledMs(int ms) const; // by the testing aid's time scale
    static constexpr int kStartRetryFirstMs = 1000;
    static constexpr int kStartRetryMaxMs = 30000;
    void Reload();
    void Wake();
    void DrainFd(int fd);

    void HandleBrokerEvents();
    void OnBrokerConnected();
    void OnBrokerDisconnected(const MqttEvent& event);
    void Route(const MqttEvent& event);
    void Broadcast(const MqttEvent& event);
    void HandleWebCommands();
    void PublishBridgeEntry(); // the bridge's own device entry for Home Assistant
    // Switchers that ended by themselves; the online count for systemd.
    void CheckDevices();
    std::string StatusText() const;
    void SendReady(); // READY=1 with the status
    void WarnIfNoSwitcher();

    BridgeOptions m_options; // the bridge-wide settings as started, the devices as running
    // m_options without the list of switchers, which each switcher keeps a
    // copy of: with the list, a building's memory grew with its square.
    BridgeOptions m_shared;
    std::vector<std::string> m_args;
    LinkEnvironment m_env;
    CBridgeLog m_log;
    const CStopSignal* m_stop;
    int m_reloadFd;
    int m_wakeFd = -1; // an eventfd: the broker's thread and the switchers' threads
    // Kept free for reading the config at a reload: with every other
    // descriptor taken by switchers, the file could not be read at all.
    int m_spareFd = -1;
    std::string m_availability; // the last will's topic
    // With sections: the bridge's claim on its id, like each switcher's.
    std::string m_claimTopic;
    std::string m_claim;

    // Every log line of the process while the bridge runs, written by a thread of its own.
    std::unique_ptr<CLogWriter> m_logWriter;
    CSystemdNotify m_notify;
    CSwitcherBoard m_board;            // every switcher's state, for the web server
    std::unique_ptr<CBridgeWeb> m_web; // with http = [ADDRESS:]PORT
    CMqttClient m_mqtt;
    // The process's event loop (the network links' thread), held for the
    // whole run: its descriptors are the bridge's, taken at the start, not
    // made and given back by whichever switcher comes first and goes last.
    std::shared_ptr<CEventLoop> m_loop;
    // After the broker client: they publish through it until they are joined.
    std::vector<std::unique_ptr<CDeviceBridge>> m_devices;

    bool m_brokerUp = false;
    bool m_brokerEverUp = false; // a TLS failure before the first connect is a setup fault
    int m_exitCode = -1;         // >= 0: the loop ends with it
    std::string m_statusSent;
    std::string m_reloadRefused; // why the last reload was refused; empty after a good one
    // Switchers whose thread could not start are tried again then.
    std::chrono::steady_clock::time_point m_startRetryAt{};
    int m_startBackoffMs = 0;
};
