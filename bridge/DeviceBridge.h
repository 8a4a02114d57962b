// One switcher on the broker: a headless session, whose events become
// retained topics, and the broker's commands become switches. Each switcher
// runs on a thread of its own, so that a link that takes seconds to open or
// close holds up no other switcher; the broker's events reach it through an
// inbox and a wake-up of its session's wait, which otherwise sleeps until the
// session tells it something, the next reopen is due or the stop is asked.
#pragma once

#include "bridge/BridgeLog.h"
#include "bridge/BridgeOptions.h"
#include "bridge/BridgeTopics.h"
#include "bridge/BridgeTrace.h"
#include "bridge/MqttClient.h"
#include "bridge/videohub/VideohubServer.h"
#include "bridge/web/ExchangeTap.h"
#include "bridge/web/SwitcherBoard.h"
#include "connection/HeadlessSession.h"
#include "connection/LinkEnvironment.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct BridgeTimings {
    int reopenFirstMs = 1000;   // first pause before a lost link is opened again
    int reopenMaxMs = 30000;    // the pause doubles up to this
    int refusedRetryMs = 60000; // an incompatible or slave unit is asked again this late
    int stopAckMs = 5000;       // at the stop, the broker's acknowledgements are awaited this long
    BridgeTimings Scaled(double factor) const;
};

// A wake-up of the switcher's loop for the broker's events.
inline constexpr UINT WM_BRIDGE_MQTT = WM_USER + 200;
// A wake-up of the switcher's loop for its stop.
inline constexpr UINT WM_BRIDGE_STOP = WM_USER + 201;
// ... and for the Videohub clients' routes.
inline constexpr UINT WM_BRIDGE_VIDEOHUB = WM_USER + 202;

// How a switcher's thread ends.
enum class DeviceStop {
    Offline,  // says offline and takes its claim back
    Withdraw, // the same, and withdraws its discovery entry (it left the config)
    Quiet,    // says nothing: the topics are not this bridge's any more
};

// The bridge's name: its bridge id with many switchers, the switcher's id
// with one; and its own device in Home Assistant, named after it.
std::string BridgeNameOf(const BridgeOptions& options);
std::string BridgeDeviceOf(const BridgeOptions& options);

class CDeviceBridge final : public IHeadlessOwner, private IVideohubSwitcher {
public:
    // bridge: the settings every switcher shares; mqtt: the process's one
    // broker connection (publishing is safe from any thread); changed: called
    // on the switcher's thread when it went online or offline or ended.
    // extraAvailability: the bridge's availability topic when it carries many.
    CDeviceBridge(const BridgeOptions& bridge, const DeviceOptions& device,
                  const LinkEnvironment& env, CMqttClient& mqtt,
                  const std::string& extraAvailability, std::function<void()> changed);
    ~CDeviceBridge() override; // stops and joins
    CDeviceBridge(const CDeviceBridge&) = delete;
    CDeviceBridge& operator=(const CDeviceBridge&) = delete;

    // Where the switcher's state is shown (the web server's rows); set before Start.
    void SetBoard(CSwitcherBoard* board);
    // Starts the switcher's thread. False when the system gives no thread:
    // the switcher then says offline with the cause (from the caller's
    // thread, for none of its own runs) and the caller tries again later.
    bool Start();
    // Asks the thread to end; Join waits for it.
    void Stop(DeviceStop how);
    void Join();
    // A broker event for this switcher (or for all), from the hub's thread.
    void Deliver(const MqttEvent& event);

    const DeviceOptions& Options() const { return m_device; }
    bool Started() const { return m_thread.joinable(); }
    bool Online() const { return m_online.load(); }
    // -1 while running; BRIDGE_EXIT_TAKEN once another bridge claimed the id.
    int ExitCode() const { return m_exitCode.load(); }

private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { Down, Opening, Online, Refused };

    void Run();
    void OpenLink();
    void ScheduleReopen(int delayMs);
    void SetPhase(Phase phase);
    void Report(); // the state as it is now, to the board

    // The session's events.
    void OnOnline() override;
    void OnStateChanged(int path, bool host) override;
    void OnSwitched(int path) override;
    void OnClosed(CloseReason reason, const std::string& message) override;
    void OnBox(const std::string& caption, const std::string& text) override;
    void OnOwnerMessage(UINT message, WPARAM wParam) override;

    void HandleBrokerEvents();
    void OnBrokerConnected();
    void OnBrokerMessage(const MqttEvent& event);
    void OnOwnTopicWritten(const OwnTopicRow& row, const MqttEvent& event);
    void OnLegacyEntry(const std::string& payload);
    void OnSet(const std::string& payload);

    // The Videohub server's side (see StartVideohub).
    void StartVideohub();
    void RouteRequested(int input) override; // on the Videohub loop's thread
    void HandleVideohubRoutes();

    // The true payload of an own topic now; empty while not known.
    std::string OwnPayload(OwnTopic topic);
    void PublishOwn(OwnTopic topic);
    void PublishAll();
    void PublishAvailability(); // with the attributes that say why
    void PublishDeviceTopics();
    void PublishDiscovery(bool force);
    void PublishError(const BridgeError& error);
    // The cause of a failed open on the error topic.
    void PublishOpenError();

    int CurrentPath();
    std::string LinkName() const;

    BridgeOptions m_bridge;
    DeviceOptions m_device;
    LinkEnvironment m_env;
    BridgeTimings m_timings;
    CBridgeLog m_log;
    CMqttClient& m_mqtt;
    std::function<void()> m_changed;
    CBridgeTopics m_topics;
    DiscoverySettings m_discovery;
    bool m_discoveryOn;

    // Asked from the bridge's thread; the switcher's wait is woken by a
    // message of its own, so that it holds no descriptor for it.
    std::atomic<bool> m_stopRequested{false};
    CBridgeTrace m_trace; // the session's frame tap with --trace: outlives it
    CSwitcherBoard* m_board = nullptr;
    std::unique_ptr<CExchangeTap> m_exchangeTap; // counts the answers, then the trace
    std::atomic<DeviceStop> m_stopHow{DeviceStop::Offline};
    std::unique_ptr<CHeadlessSession> m_session;
    std::mutex m_inboxMutex;
    std::deque<MqttEvent> m_inbox; // under m_inboxMutex
    std::deque<int> m_routes;      // the Videohub clients' inputs, under m_inboxMutex
    std::thread m_thread;
    std::atomic<bool> m_online{false};
    std::atomic<int> m_exitCode{-1};

    // The switcher's thread alone from here on.
    Phase m_phase = Phase::Down;
    int m_backoffMs = 0;
    Clock::time_point m_reopenAt;
    std::string
        m_pendingCommand; // a set waiting for the acknowledgement, named if the link closes first
    bool m_pendingFromVideohub = false;
    bool m_brokerUp = false;

    // What is retained on the broker, republished on every broker connect.
    std::string m_version;
    std::string m_role;
    int m_path = -1;                                    // -1 not known yet
    std::string m_unavailable;                          // why not online, for the attributes
    std::string m_lastError;                            // the latest fault, for the attributes
    std::chrono::system_clock::time_point m_lastSeen{}; // the device's last answer
    std::string m_discoverySent; // the entry as last published on this connection
    std::string m_claim;         // this process's claim on the id, see MakeClaim
    std::string m_openErrorSent; // the cause last published for a failed open

    // Last: the server calls RouteRequested until it is gone.
    std::unique_ptr<CVideohubServer> m_videohub;
};
