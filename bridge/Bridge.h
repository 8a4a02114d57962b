// One switcher on the broker: drives the connection control the way the
// command-line tool does (its own loop hands the link workers' messages
// over), and turns the device's reports into retained topics and the
// broker's commands into clicks. Everything runs on the owner's thread; the
// broker's network thread only queues events and wakes the loop.
#pragma once

#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeTopics.h"
#include "bridge/BridgeTrace.h"
#include "bridge/MqttClient.h"
#include "connection/HeadlessView.h"
#include "connection/LinkController.h"
#include "connection/LinkEnvironment.h"
#include "connection/MessageQueue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

struct BridgeTimings {
    int reopenFirstMs = 1000;   // first pause before a lost link is opened again
    int reopenMaxMs = 30000;    // the pause doubles up to this
    int refusedRetryMs = 60000; // an incompatible or slave unit is asked again this late
    int sliceMs = 50;           // the loop looks at the shared state at least this often
    BridgeTimings Scaled(double factor) const;
};

// A wake-up of the loop for the broker's events.
inline constexpr UINT WM_BRIDGE_MQTT = WM_USER + 200;

class CBridge {
public:
    // stop: set (from a signal handler) to end the bridge; may be nullptr.
    CBridge(const BridgeOptions& options, const LinkEnvironment& env, CBridgeLog& log,
            const std::atomic<bool>* stop);
    ~CBridge();
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    int Run(); // the exit code

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Down, Opening, Online, Refused };

    void OpenLink();
    void HandleLinkMessage(const QueuedMessage& message);
    void LinkClosed(UINT message);
    void ScheduleReopen(int delayMs);
    void CheckLink();
    void OnDeviceStateShown();

    void HandleBrokerEvents();
    void OnBrokerDisconnected(const MqttEvent& event);
    void OnBrokerConnected();
    void OnBrokerMessage(const MqttEvent& event);
    void OnOwnTopicWritten(const OwnTopicRow& row, const MqttEvent& event);
    void OnSet(const std::string& payload);

    // The true payload of an own topic now; empty while not known.
    std::string OwnPayload(OwnTopic topic);
    void PublishOwn(OwnTopic topic);
    void PublishAll();
    void PublishAvailability(); // with the attributes that say why
    void PublishDeviceTopics();
    void PublishDiscovery(bool force);
    void PublishError(const BridgeError& error);

    int CurrentPath();
    std::string LinkName() const;

    BridgeOptions m_options;
    LinkEnvironment m_env;
    BridgeTimings m_timings;
    CBridgeLog& m_log;
    const std::atomic<bool>* m_stop;
    CBridgeTopics m_topics;
    DiscoverySettings m_discovery;

    CBridgeTrace m_trace; // set as the frame tap with --trace
    CMessageQueue m_queue;
    CHeadlessView m_view;
    std::unique_ptr<CLinkController> m_controller;
    CMqttClient m_mqtt;

    Phase m_phase = Phase::Down;
    int m_backoffMs = 0;
    Clock::time_point m_reopenAt;
    int m_verdict = 0;
    bool m_setPending = false;    // a set waits for the device's acknowledgement
    std::string m_pendingCommand; // its payload, named if the link closes first
    bool m_brokerUp = false;
    bool m_brokerEverUp = false; // a TLS failure before the first connect is a setup fault
    int m_exitCode = -1;         // >= 0: the loop ends with it

    // What is retained on the broker, republished on every broker connect.
    std::string m_version;
    std::string m_role;
    int m_path = -1;             // -1 not known yet
    std::string m_unavailable;   // why not online, for the attributes
    std::string m_discoverySent; // the entry as last published on this connection
    std::string m_claim;         // this process's claim on the id, see MakeClaim
};
