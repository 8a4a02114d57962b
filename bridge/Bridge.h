// One switcher on the broker: a headless session, whose events become
// retained topics, and the broker's commands become switches. Everything runs
// on the owner's thread; the broker's network thread only queues events and
// wakes the loop, which otherwise sleeps until the session tells it
// something, the next reopen is due or the stop is asked.
#pragma once

#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeTopics.h"
#include "bridge/BridgeTrace.h"
#include "bridge/MqttClient.h"
#include "connection/HeadlessSession.h"
#include "connection/LinkEnvironment.h"
#include "connection/StopSignal.h"

#include <chrono>
#include <memory>
#include <string>

struct BridgeTimings {
    int reopenFirstMs = 1000;   // first pause before a lost link is opened again
    int reopenMaxMs = 30000;    // the pause doubles up to this
    int refusedRetryMs = 60000; // an incompatible or slave unit is asked again this late
    BridgeTimings Scaled(double factor) const;
};

// A wake-up of the loop for the broker's events.
inline constexpr UINT WM_BRIDGE_MQTT = WM_USER + 200;

class CBridge final : public IHeadlessOwner {
public:
    // stop: asked (from a signal handler) to end the bridge; may be nullptr.
    CBridge(const BridgeOptions& options, const LinkEnvironment& env, CBridgeLog& log,
            const CStopSignal* stop);
    ~CBridge() override;
    CBridge(const CBridge&) = delete;
    CBridge& operator=(const CBridge&) = delete;

    int Run(); // the exit code

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Down, Opening, Online, Refused };

    void OpenLink();
    void ScheduleReopen(int delayMs);

    // The session's events.
    void OnOnline() override;
    void OnStateChanged(int path, bool host) override;
    void OnSwitched(int path) override;
    void OnClosed(CloseReason reason, const std::string& message) override;
    void OnBox(const std::string& caption, const std::string& text) override;
    void OnOwnerMessage(UINT message, WPARAM wParam) override;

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
    const CStopSignal* m_stop;
    CBridgeTopics m_topics;
    DiscoverySettings m_discovery;

    CBridgeTrace m_trace; // set as the frame tap with --trace
    std::unique_ptr<CHeadlessSession> m_session;
    CMqttClient m_mqtt; // after the session: its thread wakes the session's wait

    Phase m_phase = Phase::Down;
    int m_backoffMs = 0;
    Clock::time_point m_reopenAt;
    std::string
        m_pendingCommand; // a set waiting for the acknowledgement, named if the link closes first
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
