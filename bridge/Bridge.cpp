#include "Bridge.h"

#include "connection/OperatorTexts.h"
#include "protocol/FrameBuffers.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace {

int ScaleMs(int ms, double factor) {
    return std::max(1, static_cast<int>(std::lround(ms * factor)));
}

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

LinkTimings BridgeLinkTimings(const BridgeOptions& options, const LinkEnvironment& env) {
    LinkTimings timings = HeadlessLinkTimings(env);
    if (options.netPort != 0)
        timings.net.port = options.netPort;
    return timings;
}

} // namespace

BridgeTimings BridgeTimings::Scaled(double factor) const {
    BridgeTimings t = *this;
    t.reopenFirstMs = ScaleMs(reopenFirstMs, factor);
    t.reopenMaxMs = ScaleMs(reopenMaxMs, factor);
    t.refusedRetryMs = ScaleMs(refusedRetryMs, factor);
    return t;
}

CBridge::CBridge(const BridgeOptions& options, const LinkEnvironment& env, CBridgeLog& log,
                 const CStopSignal* stop)
    : m_options(options), m_env(env), m_log(log), m_stop(stop),
      m_topics(options.prefix, options.id), m_trace(log),
      m_session(std::make_unique<CHeadlessSession>(*this, BridgeLinkTimings(options, env))),
      m_mqtt([this] { m_session->Post(WM_BRIDGE_MQTT); }) {
    if (m_env.timeScale != 1.0)
        m_timings = m_timings.Scaled(m_env.timeScale);
    m_backoffMs = m_timings.reopenFirstMs;
    m_discovery.prefix = m_options.discoveryPrefix;
    m_unavailable = "not connected yet";
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    m_claim = MakeClaim(host, static_cast<long>(getpid()),
                        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    if (m_stop != nullptr)
        m_session->SetStopFd(m_stop->Fd());
}

CBridge::~CBridge() {
    // The broker's thread first (it wakes the session), then the link worker.
    m_mqtt.Stop();
    m_session.reset(); // with the device's session: no worker taps any more
}

std::string CBridge::LinkName() const {
    return BridgeLinkName(m_options.link, m_options.target);
}

int CBridge::Run() {
    g_bEnglish = m_options.english ? 1 : 0;
    if (m_options.trace)
        m_session->SetFrameTap(&m_trace); // before any link opens

    MqttSettings mqtt;
    ParseBrokerAddress(m_options.broker, mqtt.broker);
    mqtt.clientId = "kx507-bridge-" + m_options.id;
    mqtt.user = m_options.user;
    mqtt.password = m_options.password;
    mqtt.caFile = m_options.caFile;
    mqtt.certFile = m_options.certFile;
    mqtt.keyFile = m_options.keyFile;
    mqtt.willTopic = m_topics.Availability();
    mqtt.willPayload = "offline";
    std::string error;
    if (!m_mqtt.Start(mqtt, error)) {
        m_log.Line(LogLevel::Error, error);
        return BRIDGE_EXIT_BROKER;
    }
    if (m_options.remove)
        m_log.Line(LogLevel::Info, "withdrawing the discovery entry " +
                                       m_topics.Discovery(m_discovery) + " at the broker " +
                                       m_options.broker);
    else
        m_log.Line(LogLevel::Info, "started: switcher on " + LinkName() + ", broker " +
                                       m_options.broker + ", topics " + m_topics.Base() + "/");

    if (!m_options.remove)
        OpenLink();
    while (m_exitCode < 0) {
        if (m_stop != nullptr && m_stop->Requested()) {
            m_exitCode = BRIDGE_EXIT_STOPPED;
            break;
        }
        // --remove never opens the link.
        const bool waitingToReopen =
            !m_options.remove && (m_phase == Phase::Down || m_phase == Phase::Refused);
        if (waitingToReopen && Clock::now() >= m_reopenAt) {
            OpenLink();
            continue;
        }
        // Asleep until the session or the broker says something, the stop is
        // asked, or the reopen is due.
        m_session->Dispatch(waitingToReopen ? Deadline(m_reopenAt - Clock::now())
                                            : Deadline::Never());
    }

    if (m_exitCode == BRIDGE_EXIT_STOPPED)
        m_log.Line(LogLevel::Info, "stopping");
    // A claim left behind would only be older than the next one; take it away.
    if (m_brokerUp && m_exitCode == BRIDGE_EXIT_STOPPED && !m_options.remove)
        m_mqtt.Publish(m_topics.Own(OwnTopic::Owner), "", true);
    // A clean disconnect sends no last will: say it ourselves (not after
    // --remove, which never said online).
    m_mqtt.Stop(m_brokerUp && !m_options.remove ? "offline" : "");
    m_session->Close();
    return m_exitCode;
}

// ---- the switcher's link ----

void CBridge::OpenLink() {
    if (m_session->Open(LinkKindOf(m_options.link), m_options.target)) {
        m_phase = Phase::Opening;
        m_log.Line(LogLevel::Info, "link open (" + LinkName() + "), checking the version");
        return;
    }
    // Not the window's box text: that names the network link after its WIFI
    // button. The cause says why, with the fix where there is one.
    const std::string& cause = m_session->Cause();
    m_log.Line(LogLevel::Warning, "cannot open the link (" + LinkName() + ")" +
                                      (cause.empty() ? "" : ": " + cause) + "; again in " +
                                      std::to_string(m_backoffMs) + " ms");
    m_phase = Phase::Down;
    m_unavailable = "the link cannot be opened";
    ScheduleReopen(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, m_timings.reopenMaxMs);
}

void CBridge::ScheduleReopen(int delayMs) {
    m_reopenAt = Clock::now() + std::chrono::milliseconds(delayMs);
}

void CBridge::OnBox(const std::string& caption, const std::string& text) {
    m_log.Line(LogLevel::Warning, caption + ": " + text);
}

void CBridge::OnOwnerMessage(UINT message, WPARAM) {
    if (message == WM_BRIDGE_MQTT)
        HandleBrokerEvents();
}

void CBridge::OnClosed(CloseReason reason, const std::string& message) {
    const bool wasOnline = m_phase == Phase::Online;
    if (!m_pendingCommand.empty()) {
        // Accepted, never confirmed: whoever sent it hears that it was not applied.
        BridgeError error;
        error.kind = "offline";
        error.command = m_pendingCommand;
        error.topic = m_topics.Set();
        error.payload = m_pendingCommand;
        error.message = "the link to the switcher closed before it confirmed the command; "
                        "not applied";
        m_log.Line(LogLevel::Warning,
                   "set " + m_pendingCommand + " not confirmed: the link closed");
        PublishError(error);
    }
    m_pendingCommand.clear();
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
        m_phase = Phase::Refused;
        m_unavailable =
            error.kind == "slave" ? "slave unit" : "incompatible version " + error.version;
        m_log.Line(LogLevel::Error, "refused (" + error.kind + "): " + message + " [version " +
                                        error.version + "]; asked again in " +
                                        std::to_string(m_timings.refusedRetryMs) + " ms");
        PublishAvailability();
        PublishDeviceTopics();
        PublishError(error);
        ScheduleReopen(m_timings.refusedRetryMs);
        return;
    }
    // The link gave up: a lost device, a pulled cable, a stopped module.
    m_phase = Phase::Down;
    m_unavailable = wasOnline ? "link lost" : "no answer on the link";
    m_log.Line(LogLevel::Warning, std::string(wasOnline ? "link lost" : "no answer on the link") +
                                      " (" + LinkName() + "); again in " +
                                      std::to_string(m_backoffMs) + " ms");
    PublishAvailability();
    ScheduleReopen(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, m_timings.reopenMaxMs);
}

void CBridge::OnOnline() {
    m_phase = Phase::Online;
    m_backoffMs = m_timings.reopenFirstMs;
    m_version = m_session->VersionText();
    m_role = "host";
    m_path = CurrentPath();
    m_unavailable.clear();
    m_log.Line(LogLevel::Info, "online: version " + m_version + ", path " + PathPayload(m_path));
    PublishAll();
}

void CBridge::OnSwitched(int path) {
    m_pendingCommand.clear();
    m_path = path;
    m_log.Line(LogLevel::Info, "switched to " + PathPayload(m_path));
    PublishOwn(OwnTopic::State);
}

void CBridge::OnStateChanged(int path, bool) {
    if (m_phase != Phase::Online || path == m_path)
        return;
    m_path = path;
    m_log.Line(LogLevel::Info, "device reports path " + PathPayload(path));
    PublishOwn(OwnTopic::State);
}

int CBridge::CurrentPath() {
    int path = 0;
    bool host = true;
    m_session->ShownState(path, host);
    return path;
}

// ---- the broker ----

void CBridge::HandleBrokerEvents() {
    while (std::optional<MqttEvent> event = m_mqtt.TakeEvent()) {
        switch (event->kind) {
        case MqttEvent::Kind::Connected:
            OnBrokerConnected();
            break;
        case MqttEvent::Kind::Refused:
            if (CMqttClient::IsLoginRefusal(event->code)) {
                m_log.Line(LogLevel::Error,
                           "the broker " + m_options.broker + " refused the login: " +
                               CMqttClient::ReasonText(event->code) + " (check user and password)");
                m_exitCode = BRIDGE_EXIT_LOGIN;
                return;
            }
            m_log.Line(LogLevel::Warning, "the broker refused the connection: " +
                                              CMqttClient::ReasonText(event->code));
            break;
        case MqttEvent::Kind::Disconnected:
            OnBrokerDisconnected(*event);
            if (m_exitCode >= 0)
                return;
            break;
        case MqttEvent::Kind::Subscribed:
            if (event->code >= 128) {
                // Subscribed to nothing, the bridge would look online and hear no command.
                m_log.Line(LogLevel::Error, "the broker " + m_options.broker +
                                                " refused the subscription to " + event->topic +
                                                ": " + CMqttClient::ReasonText(event->code) +
                                                " (check the broker's access rules)");
                m_exitCode = BRIDGE_EXIT_DENIED;
                return;
            }
            m_log.Line(LogLevel::Debug, "subscribed to " + event->topic);
            break;
        case MqttEvent::Kind::PublishFailed:
            m_log.Line(LogLevel::Warning,
                       "publishing to " + (event->topic.empty() ? "the broker" : event->topic) +
                           " failed: " + CMqttClient::ReasonText(event->code, event->sysErrno));
            break;
        case MqttEvent::Kind::Message:
            OnBrokerMessage(*event);
            if (m_exitCode >= 0)
                return;
            break;
        case MqttEvent::Kind::LibraryError:
            if (!m_brokerEverUp && CMqttClient::IsTlsFailureText(event->payload)) {
                m_log.Line(LogLevel::Error, "TLS with the broker " + m_options.broker +
                                                " failed: " + event->payload +
                                                " (check the CA, certificate and key files)");
                m_exitCode = BRIDGE_EXIT_BROKER;
                return;
            }
            m_log.Line(LogLevel::Warning, "MQTT: " + event->payload);
            break;
        }
    }
}

void CBridge::OnBrokerDisconnected(const MqttEvent& event) {
    const std::string reason = CMqttClient::ReasonText(event.code, event.sysErrno);
    if (CMqttClient::IsTakeOver(event.code)) {
        // The newer connection owns the topics now: leave them to it.
        m_brokerUp = false;
        m_log.Line(LogLevel::Error, "another bridge connected to the broker " + m_options.broker +
                                        " with this one's client id (switcher id " + m_options.id +
                                        ") and took over: " + reason +
                                        "; two bridges must not share an id");
        m_exitCode = BRIDGE_EXIT_TAKEN;
        return;
    }
    if (!m_brokerEverUp && CMqttClient::IsTlsFailure(event.code)) {
        m_log.Line(LogLevel::Error, "TLS with the broker " + m_options.broker + " failed: " +
                                        reason + " (check the CA, certificate and key files)");
        m_exitCode = BRIDGE_EXIT_BROKER;
        return;
    }
    if (m_brokerUp)
        m_log.Line(LogLevel::Warning, "broker connection lost: " + reason + "; reconnecting");
    else
        m_log.Line(LogLevel::Warning,
                   "broker " + m_options.broker + " not reachable: " + reason + "; retrying");
    m_brokerUp = false;
}

void CBridge::OnBrokerConnected() {
    m_brokerUp = true;
    m_brokerEverUp = true;
    m_discoverySent.clear(); // a restarted broker may have lost it
    m_log.Line(LogLevel::Info, "broker connected: " + m_options.broker);
    if (m_options.remove) {
        m_mqtt.Publish(m_topics.Discovery(m_discovery), "", true);
        m_exitCode = BRIDGE_EXIT_STOPPED;
        return;
    }
    m_mqtt.Subscribe(m_topics.Subscription());
    if (m_options.discovery)
        m_mqtt.Subscribe(m_discovery.prefix + "/status"); // Home Assistant's birth message
    PublishAll();
}

void CBridge::OnBrokerMessage(const MqttEvent& event) {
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
    if (m_options.discovery && event.topic == m_discovery.prefix + "/status") {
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

void CBridge::OnOwnTopicWritten(const OwnTopicRow& row, const MqttEvent& event) {
    if (!row.retained)
        return; // reports are never answered
    if (row.topic == OwnTopic::Owner && IsNewerClaim(event.payload, m_claim)) {
        // Started after this one with the same id: the two would switch two
        // devices through one set of topics. The newer one keeps them.
        m_brokerUp = false; // its topics now, leave them alone
        m_log.Line(LogLevel::Error,
                   "another bridge (" + event.payload + ") claims the switcher id " + m_options.id +
                       " on the broker " + m_options.broker + "; two bridges must not share an id");
        m_exitCode = BRIDGE_EXIT_TAKEN;
        return;
    }
    const std::string truth = OwnPayload(row.topic);
    const bool wrong = !truth.empty() && event.payload != truth;
    if (wrong) {
        // Whoever reads the topic later would get the other client's value.
        m_log.Line(LogLevel::Warning,
                   "another value on " + event.topic + "; " + truth + " published again");
        PublishOwn(row.topic);
    }
    // Retained values come back at every subscription, ours among them;
    // a live plain message on one of these topics is someone else's.
    if (!event.retained)
        PublishError(Refused("topic",
                             std::string(row.leaf) + " is the bridge's own topic; commands go to " +
                                 m_topics.Set(),
                             event.topic, event.payload));
}

void CBridge::OnSet(const std::string& payload) {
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
        return;
    }
    m_pendingCommand = payload;
    m_log.Line(LogLevel::Info, "set " + payload + ": switching to " + PathPayload(CurrentPath()));
}

std::string CBridge::OwnPayload(OwnTopic topic) {
    switch (topic) {
    case OwnTopic::State:
        return m_path >= 0 ? PathPayload(m_path) : std::string();
    case OwnTopic::Role:
        return m_role;
    case OwnTopic::Version:
        return m_version;
    case OwnTopic::Attributes:
        return AttributesJson(m_phase == Phase::Online ? std::string() : m_unavailable, m_version,
                              LinkName());
    case OwnTopic::Availability:
        return m_phase == Phase::Online ? "online" : "offline";
    case OwnTopic::Owner:
        return m_claim;
    case OwnTopic::Error:
        break; // one report at a time, see PublishError
    }
    return {};
}

void CBridge::PublishOwn(OwnTopic topic) {
    const std::string payload = OwnPayload(topic);
    if (m_brokerUp && !payload.empty())
        m_mqtt.Publish(m_topics.Own(topic), payload, OwnTopicInfo(topic).retained);
}

void CBridge::PublishAll() {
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

void CBridge::PublishAvailability() {
    PublishOwn(OwnTopic::Attributes);
    PublishOwn(OwnTopic::Availability);
}

void CBridge::PublishDeviceTopics() {
    PublishOwn(OwnTopic::Version);
    PublishOwn(OwnTopic::Role);
    PublishDiscovery(false);
}

void CBridge::PublishDiscovery(bool force) {
    if (!m_brokerUp || !m_options.discovery)
        return;
    // Home Assistant reloads the entity at every entry: only when it changed
    // (or Home Assistant asks), not at every reopen of the link.
    const std::string config = m_topics.DiscoveryConfig(m_discovery, m_version);
    if (!force && config == m_discoverySent)
        return;
    if (m_mqtt.Publish(m_topics.Discovery(m_discovery), config, true))
        m_discoverySent = config;
}

void CBridge::PublishError(const BridgeError& error) {
    if (m_brokerUp)
        m_mqtt.Publish(m_topics.Error(), ErrorJson(m_options.id, error), false);
}
