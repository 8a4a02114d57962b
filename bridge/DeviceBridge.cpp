#include "DeviceBridge.h"

#include "connection/OperatorTexts.h"
#include "platform/Timing.h"
#include "protocol/FrameBuffers.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace {

// The report of a refused message.
BridgeError Refused(const char* kind, const std::string& message, const std::string& topic,
                    const std::string& payload) {
    BridgeError error;
    error.kind = kind;
    error.message = message;
    error.topic = topic;
    error.payload = payload;
    return error;
}

LinkTimings DeviceLinkTimings(const DeviceOptions& device, const LinkEnvironment& env) {
    LinkTimings timings = HeadlessLinkTimings(env);
    if (device.netPort != 0)
        timings.net.port = device.netPort;
    return timings;
}

} // namespace

BridgeTimings BridgeTimings::Scaled(double factor) const {
    BridgeTimings t = *this;
    t.reopenFirstMs = ScaleMs(reopenFirstMs, factor);
    t.reopenMaxMs = ScaleMs(reopenMaxMs, factor);
    t.refusedRetryMs = ScaleMs(refusedRetryMs, factor);
    t.stopAckMs = ScaleMs(stopAckMs, factor);
    return t;
}

CDeviceBridge::CDeviceBridge(const BridgeOptions& bridge, const DeviceOptions& device,
                             const LinkEnvironment& env, CMqttClient& mqtt,
                             const std::string& extraAvailability, std::function<void()> changed)
    : m_bridge(bridge), m_device(device), m_env(env), m_log(CBridgeLog::ForStderr(device.id)),
      m_mqtt(mqtt), m_changed(std::move(changed)), m_topics(bridge.prefix, device.id),
      m_discoveryOn(bridge.discovery && device.discovery), m_trace(m_log),
      m_session(std::make_unique<CHeadlessSession>(*this, DeviceLinkTimings(device, env))) {
    if (m_env.timeScale != 1.0)
        m_timings = m_timings.Scaled(m_env.timeScale);
    m_backoffMs = m_timings.reopenFirstMs;
    m_discovery.prefix = m_bridge.discoveryPrefix;
    if (!extraAvailability.empty())
        m_discovery.extraAvailability = {extraAvailability};
    m_discovery.bridgeDevice = BridgeDeviceOf(bridge);
    m_unavailable = "not connected yet";
    m_claim = ClaimNow();
    if (m_bridge.trace)
        m_session->SetFrameTap(&m_trace); // before any link opens
}

std::string BridgeNameOf(const BridgeOptions& options) {
    return options.sections ? options.bridgeId : options.id;
}

std::string BridgeDeviceOf(const BridgeOptions& options) {
    return BridgeDeviceId(options.prefix, BridgeNameOf(options));
}

CDeviceBridge::~CDeviceBridge() {
    Stop(DeviceStop::Quiet);
    Join();
    m_videohub.reset(); // before the session it hands routes to
}

void CDeviceBridge::SetBoard(CSwitcherBoard* board) {
    m_board = board;
    m_exchangeTap =
        std::make_unique<CExchangeTap>(*board, m_device.id, m_bridge.trace ? &m_trace : nullptr);
    m_session->SetFrameTap(m_exchangeTap.get());
}

void CDeviceBridge::Report() {
    if (m_board != nullptr)
        m_board->SetState(m_device.id, m_phase == Phase::Online, m_unavailable, m_path,
                          !m_pendingCommand.empty());
}

bool CDeviceBridge::Start() {
    if (!m_videohub)
        StartVideohub(); // before the thread, which tells it the switcher's state
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        // No thread: nothing of the switcher runs, so this thread may say it.
        m_unavailable = std::string("no thread for the switcher: ") + e.what();
        m_log.Line(LogLevel::Error, "cannot start: " + m_unavailable + "; again later");
        BridgeError error;
        error.kind = "open";
        error.message = m_unavailable;
        m_mqtt.Publish(m_topics.Own(OwnTopic::Attributes), OwnPayload(OwnTopic::Attributes), true);
        m_mqtt.Publish(m_topics.Own(OwnTopic::Availability), "offline", true);
        m_mqtt.Publish(m_topics.Error(), ErrorJson(m_device.id, error), false);
        Report();
        return false;
    }
    m_log.Line(LogLevel::Info,
               "started: switcher on " + LinkName() + ", topics " + m_topics.Base() + "/");
    return true;
}

void CDeviceBridge::Stop(DeviceStop how) {
    m_stopHow.store(how);
    m_stopRequested.store(true);
    m_session->Post(WM_BRIDGE_STOP);
}

void CDeviceBridge::Join() {
    if (m_thread.joinable())
        m_thread.join();
}

void CDeviceBridge::Deliver(const MqttEvent& event) {
    {
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        m_inbox.push_back(event);
    }
    m_session->Post(WM_BRIDGE_MQTT);
}

std::string CDeviceBridge::LinkName() const {
    return BridgeLinkName(m_device.link, m_device.target);
}

void CDeviceBridge::Run() {
    OpenLink();
    while (m_exitCode.load() < 0 && !m_stopRequested.load()) {
        const bool waitingToReopen = m_phase == Phase::Down || m_phase == Phase::Refused;
        if (waitingToReopen && Clock::now() >= m_reopenAt) {
            OpenLink();
            continue;
        }
        // Asleep until the session or the broker says something, the stop is
        // asked, or the reopen is due.
        m_session->Dispatch(waitingToReopen ? Deadline(m_reopenAt - Clock::now())
                                            : Deadline::Never());
    }
    const DeviceStop how = m_stopHow.load();
    if (m_exitCode.load() < 0 && m_brokerUp && how != DeviceStop::Quiet) {
        // A claim left behind would only be older than the next one; take it
        // away. A clean end sends no last will: say offline ourselves.
        m_mqtt.Publish(m_topics.Own(OwnTopic::Owner), "", true);
        m_unavailable = "bridge stopped";
        SetPhase(Phase::Down);
        PublishAvailability();
        if (how == DeviceStop::Withdraw) {
            // Gone from the config: its commands are nobody's to take (and,
            // with the session kept, not queued for this bridge either).
            m_mqtt.Unsubscribe(m_topics.Subscription());
            if (m_discoveryOn) {
                m_mqtt.Publish(m_topics.Discovery(m_discovery), "", true);
                m_mqtt.Unsubscribe(m_topics.LegacyDiscovery(m_discovery));
                m_mqtt.Publish(m_topics.LegacyDiscovery(m_discovery), "", true);
            }
        }
    }
    m_session->Close();
    SetPhase(Phase::Down);
    Report();
    if (m_changed)
        m_changed();
}

// ---- the switcher's link ----

void CDeviceBridge::OpenLink() {
    if (m_session->Open(LinkKindOf(m_device.link), m_device.target)) {
        SetPhase(Phase::Opening);
        m_log.Line(LogLevel::Info, "link open (" + LinkName() + "), checking the version");
        return;
    }
    // Not the window's box text: that names the network link after its WIFI
    // button. The cause says why, with the fix where there is one.
    const std::string& cause = m_session->Cause();
    m_log.Line(LogLevel::Warning, "cannot open the link (" + LinkName() + ")" +
                                      (cause.empty() ? "" : ": " + cause) + "; again in " +
                                      std::to_string(m_backoffMs) + " ms");
    SetPhase(Phase::Down);
    const std::string before = m_unavailable;
    m_unavailable = "the link cannot be opened" + (cause.empty() ? "" : ": " + cause);
    const bool news = m_unavailable != before || m_lastError != m_unavailable;
    m_lastError = m_unavailable;
    if (news)
        PublishAvailability(); // the cause in the attributes
    PublishOpenError();
    Report();
    ScheduleReopen(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, m_timings.reopenMaxMs);
}

void CDeviceBridge::PublishOpenError() {
    // Once for each new cause, not at every reopen of a link that stays down;
    // on the next broker connection if the broker is not there yet.
    if (!m_brokerUp || m_phase != Phase::Down || m_unavailable == m_openErrorSent ||
        m_unavailable.rfind("the link cannot be opened", 0) != 0)
        return;
    BridgeError error;
    error.kind = "open";
    error.message = m_unavailable;
    PublishError(error);
    m_openErrorSent = m_unavailable;
}

void CDeviceBridge::SetPhase(Phase phase) {
    m_phase = phase;
    if (m_online.exchange(phase == Phase::Online) != (phase == Phase::Online) && m_changed)
        m_changed();
}

void CDeviceBridge::ScheduleReopen(int delayMs) {
    m_reopenAt = Clock::now() + std::chrono::milliseconds(delayMs);
}

void CDeviceBridge::OnBox(const std::string& caption, const std::string& text) {
    m_log.Line(LogLevel::Warning, caption + ": " + text);
}

void CDeviceBridge::OnOwnerMessage(UINT message, WPARAM) {
    if (message == WM_BRIDGE_MQTT)
        HandleBrokerEvents();
    else if (message == WM_BRIDGE_VIDEOHUB)
        HandleVideohubRoutes();
}

void CDeviceBridge::OnClosed(CloseReason reason, const std::string& message) {
    const bool wasOnline = m_phase == Phase::Online;
    if (!m_pendingCommand.empty()) {
        // Accepted, never confirmed: whoever sent it hears that it was not applied.
        BridgeError error;
        error.kind = "offline";
        error.command = m_pendingCommand;
        error.topic = m_pendingFromVideohub ? std::string("videohub") : m_topics.Set();
        error.payload = m_pendingCommand;
        error.message = "the link to the switcher closed before it confirmed the command; "
                        "not applied";
        m_log.Line(LogLevel::Warning,
                   "set " + m_pendingCommand + " not confirmed: the link closed");
        PublishError(error);
        // The clients see where the device really stayed, then that it is gone.
        if (m_videohub && m_path >= 0)
            m_videohub->SetRoute(m_path);
    }
    m_pendingCommand.clear();
    m_pendingFromVideohub = false;
    if (m_videohub)
        m_videohub->SetPresent(false, -1);
    if (reason == CloseReason::Version || reason == CloseReason::Slave) {
        // The device answered but must not be switched: an incompatible
        // version or a slave unit. Asked again much later.
        BridgeError error;
        error.version = m_session->VersionText();
        error.message = message;
        if (reason == CloseReason::Version) {
            error.kind = "version";
            error.verdict = m_session->Verdict();
        } else {
            error.kind = "slave";
            m_role = "slave";
        }
        m_version = error.version;
        m_lastError = message;
        m_lastSeen = m_session->LastReply();
        SetPhase(Phase::Refused);
        m_unavailable =
            error.kind == "slave" ? "slave unit" : "incompatible version " + error.version;
        m_log.Line(LogLevel::Error, "refused (" + error.kind + "): " + message + " [version " +
                                        error.version + "]; asked again in " +
                                        std::to_string(m_timings.refusedRetryMs) + " ms");
        Report();
        PublishAvailability();
        PublishDeviceTopics();
        PublishError(error);
        ScheduleReopen(m_timings.refusedRetryMs);
        return;
    }
    // The link gave up: a lost device, a pulled cable, a stopped module.
    SetPhase(Phase::Down);
    m_unavailable = wasOnline ? "link lost" : "no answer on the link";
    m_lastError = m_unavailable;
    if (m_session->LastReply() > m_lastSeen)
        m_lastSeen = m_session->LastReply();
    m_log.Line(LogLevel::Warning, std::string(wasOnline ? "link lost" : "no answer on the link") +
                                      " (" + LinkName() + "); again in " +
                                      std::to_string(m_backoffMs) + " ms");
    Report();
    PublishAvailability();
    ScheduleReopen(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, m_timings.reopenMaxMs);
}

void CDeviceBridge::OnOnline() {
    SetPhase(Phase::Online);
    m_openErrorSent.clear();
    m_backoffMs = m_timings.reopenFirstMs;
    m_version = m_session->VersionText();
    m_role = "host";
    m_path = CurrentPath();
    m_unavailable.clear();
    m_lastSeen = m_session->LastReply();
    m_log.Line(LogLevel::Info, "online: version " + m_version + ", path " + PathPayload(m_path));
    Report();
    if (m_videohub)
        m_videohub->SetPresent(true, m_path);
    PublishAll();
}

void CDeviceBridge::OnSwitched(int path) {
    m_pendingCommand.clear();
    m_pendingFromVideohub = false;
    m_path = path;
    m_lastSeen = m_session->LastReply();
    if (m_board != nullptr)
        m_board->Switched(m_device.id);
    Report();
    m_log.Line(LogLevel::Info, "switched to " + PathPayload(m_path));
    PublishOwn(OwnTopic::State);
    PublishOwn(OwnTopic::Attributes);
    if (m_videohub)
        m_videohub->SetRoute(m_path);
}

void CDeviceBridge::OnStateChanged(int path, bool) {
    if (m_phase != Phase::Online || path == m_path)
        return;
    m_path = path;
    m_lastSeen = m_session->LastReply();
    Report();
    m_log.Line(LogLevel::Info, "device reports path " + PathPayload(path));
    PublishOwn(OwnTopic::State);
    PublishOwn(OwnTopic::Attributes);
    if (m_videohub)
        m_videohub->SetRoute(m_path);
}

int CDeviceBridge::CurrentPath() {
    int path = 0;
    bool host = true;
    m_session->ShownState(path, host);
    return path;
}

// ---- the broker ----

void CDeviceBridge::HandleBrokerEvents() {
    for (;;) {
        MqttEvent event;
        {
            std::lock_guard<std::mutex> lock(m_inboxMutex);
            if (m_inbox.empty())
                return;
            event = std::move(m_inbox.front());
            m_inbox.pop_front();
        }
        switch (event.kind) {
        case MqttEvent::Kind::Connected:
            OnBrokerConnected();
            break;
        case MqttEvent::Kind::Disconnected:
            m_brokerUp = false;
            break;
        case MqttEvent::Kind::Message:
            OnBrokerMessage(event);
            if (m_exitCode.load() >= 0)
                return;
            break;
        default:
            break; // the connection's own events are the hub's
        }
    }
}

void CDeviceBridge::OnBrokerConnected() {
    m_brokerUp = true;
    m_discoverySent.clear(); // a restarted broker may have lost it
    m_openErrorSent.clear();
    m_mqtt.Subscribe(m_topics.Subscription());
    // An entry of the select alone, left by an earlier version, comes back
    // retained once: see OnLegacyEntry.
    if (m_discoveryOn)
        m_mqtt.Subscribe(m_topics.LegacyDiscovery(m_discovery));
    PublishAll();
    PublishOpenError();
}

void CDeviceBridge::OnBrokerMessage(const MqttEvent& event) {
    if (event.topic == m_topics.Set()) {
        // A retained command would switch the device again at every start;
        // the subscription keeps the flag of a live one too. An empty
        // retained message only clears one away.
        if (event.retained) {
            if (event.payload.empty())
                return;
            m_log.Line(LogLevel::Warning, "retained set refused");
            PublishError(
                Refused("payload", "retained commands are not taken", event.topic, event.payload));
            return;
        }
        OnSet(event.payload);
        return;
    }
    if (m_discoveryOn && event.topic == m_topics.LegacyDiscovery(m_discovery)) {
        OnLegacyEntry(event.payload);
        return;
    }
    if (m_discoveryOn && event.topic == m_discovery.prefix + "/status") {
        // Home Assistant (re)started and reads the entries anew.
        if (event.payload == "online")
            PublishDiscovery(true);
        return;
    }
    if (const OwnTopicRow* own = m_topics.FindOwn(event.topic)) {
        OnOwnTopicWritten(*own, event);
        return;
    }
    m_log.Line(LogLevel::Warning, "message on a foreign topic refused: " + event.topic);
    PublishError(Refused("topic", "not a command topic; commands go to " + m_topics.Set(),
                         event.topic, event.payload));
}

void CDeviceBridge::OnLegacyEntry(const std::string& payload) {
    if (payload.empty() || payload == MIGRATE_DISCOVERY_PAYLOAD)
        return; // already withdrawn, or being handed over
    // Handed over, so that Home Assistant keeps the entity with its id and
    // settings: the old entry lets go of it, the device entry takes it up by
    // its unique id, then the old entry goes.
    const std::string legacy = m_topics.LegacyDiscovery(m_discovery);
    m_log.Line(LogLevel::Info, "Home Assistant entry " + legacy + " moved to the device entry " +
                                   m_topics.Discovery(m_discovery));
    m_mqtt.Publish(legacy, MIGRATE_DISCOVERY_PAYLOAD, true);
    PublishDiscovery(true);
    m_mqtt.Publish(legacy, "", true);
}

void CDeviceBridge::OnOwnTopicWritten(const OwnTopicRow& row, const MqttEvent& event) {
    if (!row.retained)
        return; // reports are never answered
    if (row.topic == OwnTopic::Owner && IsNewerClaim(event.payload, m_claim)) {
        // Started after this one with the same id: the two would switch two
        // devices through one set of topics. The newer one keeps them.
        m_brokerUp = false; // its topics now, leave them alone
        m_log.Line(LogLevel::Error,
                   "another bridge (" + event.payload + ") claims the switcher id " + m_device.id +
                       " on the broker " + m_bridge.broker + "; two bridges must not share an id");
        m_exitCode.store(BRIDGE_EXIT_TAKEN);
        return;
    }
    // A bridge's own earlier value (of this run, or of one before it, or its
    // last will) comes back at a subscription: put right without a word.
    const bool own = m_mqtt.IsOwnEarlier(event);
    const std::string truth = OwnPayload(row.topic);
    if (!truth.empty() && event.payload != truth) {
        // Whoever reads the topic later would get the other value.
        if (!own)
            m_log.Line(LogLevel::Warning,
                       "another value on " + event.topic + "; " + truth + " published again");
        PublishOwn(row.topic);
    }
    // A live plain message on one of these topics is someone else's.
    if (!event.retained && !own)
        PublishError(Refused("topic",
                             std::string(row.leaf) + " is the bridge's own topic; commands go to " +
                                 m_topics.Set(),
                             event.topic, event.payload));
}

void CDeviceBridge::OnSet(const std::string& payload) {
    const int command = ParseSetPayload(payload);
    if (command < 0) {
        m_log.Line(LogLevel::Warning, "set refused: bad payload");
        PublishError(Refused("payload", "expected A, B or toggle", m_topics.Set(), payload));
        return;
    }
    if (m_phase != Phase::Online) {
        m_log.Line(LogLevel::Warning, "set " + payload + " refused: the switcher is offline");
        PublishError(Refused("offline", "the switcher is not connected; command not applied",
                             m_topics.Set(), payload));
        return;
    }
    const SwitchResult result =
        command == SET_TOGGLE ? m_session->Toggle() : m_session->SwitchTo(command);
    if (result == SwitchResult::AlreadySet) {
        // Already there (or already on the way): a repeated A or B does no harm.
        if (!m_session->SwitchPending())
            PublishOwn(OwnTopic::State);
        if (m_board != nullptr)
            m_board->CommandDone(m_device.id);
        return;
    }
    m_pendingCommand = payload;
    m_pendingFromVideohub = false;
    if (m_board != nullptr)
        m_board->CommandStarted(m_device.id);
    Report();
    m_log.Line(LogLevel::Info, "set " + payload + ": switching to " + PathPayload(CurrentPath()));
}

std::string CDeviceBridge::OwnPayload(OwnTopic topic) {
    switch (topic) {
    case OwnTopic::State:
        return m_path >= 0 ? PathPayload(m_path) : std::string();
    case OwnTopic::Role:
        return m_role;
    case OwnTopic::Version:
        return m_version;
    case OwnTopic::Attributes: {
        SwitcherAttributes attributes;
        attributes.unavailable = m_phase == Phase::Online ? std::string() : m_unavailable;
        attributes.version = m_version;
        attributes.link = LinkName();
        attributes.lastError = m_lastError;
        attributes.lastSeen = m_lastSeen;
        return AttributesJson(attributes);
    }
    case OwnTopic::Availability:
        return m_phase == Phase::Online ? "online" : "offline";
    case OwnTopic::Owner:
        return m_claim;
    case OwnTopic::Error:
        break; // one report at a time, see PublishError
    }
    return {};
}

void CDeviceBridge::PublishOwn(OwnTopic topic) {
    const std::string payload = OwnPayload(topic);
    if (m_brokerUp && !payload.empty())
        m_mqtt.Publish(m_topics.Own(topic), payload, OwnTopicInfo(topic).retained);
}

void CDeviceBridge::PublishAll() {
    if (!m_brokerUp)
        return;
    // The claim first, availability last: whoever sees "online" finds the
    // rest already there.
    PublishOwn(OwnTopic::Owner);
    PublishDeviceTopics();
    if (m_phase == Phase::Online)
        PublishOwn(OwnTopic::State);
    PublishAvailability();
}

void CDeviceBridge::PublishAvailability() {
    PublishOwn(OwnTopic::Attributes);
    PublishOwn(OwnTopic::Availability);
}

void CDeviceBridge::PublishDeviceTopics() {
    PublishOwn(OwnTopic::Version);
    PublishOwn(OwnTopic::Role);
    PublishDiscovery(false);
}

void CDeviceBridge::PublishDiscovery(bool force) {
    if (!m_brokerUp || !m_discoveryOn)
        return;
    // Home Assistant reloads the entity at every entry: only when it changed
    // (or Home Assistant asks), not at every reopen of the link.
    const std::string config = m_topics.DiscoveryConfig(m_discovery, m_version);
    if (!force && config == m_discoverySent)
        return;
    if (m_mqtt.Publish(m_topics.Discovery(m_discovery), config, true))
        m_discoverySent = config;
}

void CDeviceBridge::PublishError(const BridgeError& error) {
    // A refused or unconfirmed command answers the request that sent it (the
    // page's come as set messages; a Videohub route's error answers none).
    if (m_board != nullptr)
        m_board->Error(m_device.id, error.kind, error.message, error.topic == m_topics.Set());
    if (m_brokerUp)
        m_mqtt.Publish(m_topics.Error(), ErrorJson(m_device.id, error), false);
}

// ---- the Videohub server ----

void CDeviceBridge::StartVideohub() {
    const VideohubSettings& vh = m_device.videohub;
    if (vh.listen.port == 0)
        return;
    // The server holds the loop; a server that does not start lets go of it.
    std::shared_ptr<CVideohubLoop> loop = CVideohubLoop::Acquire();
    if (!loop) {
        m_log.Line(LogLevel::Error, "Videohub server not started: no thread for its loop");
        return;
    }
    VideohubServerSettings settings;
    settings.id = m_device.id;
    settings.listen = vh.listen;
    settings.allow = vh.allow;
    settings.friendlyName = vh.name.empty() ? m_device.id : vh.name;
    settings.uniqueId =
        VideohubUniqueId(m_bridge.sections ? m_bridge.bridgeId : std::string(), m_device.id);
    settings.labels = vh.labels;
    // systemd's StateDirectory= names the folder (the first, when many).
    const char* stateDirectory = std::getenv("STATE_DIRECTORY");
    std::string folder =
        stateDirectory != nullptr && *stateDirectory != '\0'
            ? std::string(stateDirectory).substr(0, std::string(stateDirectory).find(':'))
            : m_bridge.stateDir;
    if (!folder.empty())
        settings.labelFile = folder + "/videohub-" + m_device.id + ".labels";
    else
        m_log.Line(LogLevel::Info, "no state folder (state-dir): Videohub renames are kept "
                                   "until the bridge ends");
    auto server =
        std::make_unique<CVideohubServer>(loop, settings, static_cast<IVideohubSwitcher&>(*this));
    std::string error;
    if (!server->Start(error)) {
        m_log.Line(LogLevel::Error, error + "; the switcher goes on without it");
        return;
    }
    m_videohub = std::move(server);
}

void CDeviceBridge::RouteRequested(int input) {
    {
        std::lock_guard<std::mutex> lock(m_inboxMutex);
        // Each route names the whole wish: the oldest may go when a client
        // sends faster than the switcher takes them.
        if (m_routes.size() >= 16)
            m_routes.pop_front();
        m_routes.push_back(input);
    }
    m_session->Post(WM_BRIDGE_VIDEOHUB);
}

void CDeviceBridge::HandleVideohubRoutes() {
    for (;;) {
        int input = 0;
        {
            std::lock_guard<std::mutex> lock(m_inboxMutex);
            if (m_routes.empty())
                return;
            input = m_routes.front();
            m_routes.pop_front();
        }
        const std::string wanted = PathPayload(input);
        if (m_phase != Phase::Online) {
            // Answered ACK a moment ago, offline now: the clients hear
            // Device present false from OnClosed.
            m_log.Line(LogLevel::Warning,
                       "Videohub route to " + wanted + " refused: the switcher is offline");
            PublishError(Refused("offline", "the switcher is not connected; route not applied",
                                 "videohub", wanted));
            continue;
        }
        const SwitchResult result = m_session->SwitchTo(input);
        if (result == SwitchResult::AlreadySet) {
            // Already there: the asking client still gets its routing block.
            if (!m_session->SwitchPending())
                m_videohub->SetRoute(CurrentPath());
            continue;
        }
        m_pendingCommand = wanted;
        m_pendingFromVideohub = true;
        Report();
        m_log.Line(LogLevel::Info, "Videohub route: switching to " + wanted);
    }
}
