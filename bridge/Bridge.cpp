#include "Bridge.h"

#include "connection/OperatorTexts.h"
#include "protocol/FrameBuffers.h"

#include <algorithm>
#include <cmath>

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
    if (m_stop != nullptr)
        m_session->SetStopFd(m_stop->Fd());
}

CBridge::~CBridge() {
    // The broker's thread first (it wakes the session), then the link worker.
    m_mqtt.Stop();
    m_session.reset();
    if (m_options.trace)
        SetFrameTap(nullptr); // no worker runs any more
}

std::string CBridge::LinkName() const {
    switch (m_options.link) {
    case BridgeLink::Serial:
        return "serial " + m_options.target;
    case BridgeLink::Usb:
        return "USB";
    case BridgeLink::Net:
        return "network " + m_options.target;
    default:
        return "none";
    }
}

int CBridge::Run() {
    g_bEnglish = m_options.english ? 1 : 0;
    if (m_options.trace)
        SetFrameTap(&m_trace); // before any link opens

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
    m_log.Line(LogLevel::Info, "started: switcher on " + LinkName() + ", broker " +
                                   m_options.broker + ", topics " + m_topics.Base() + "/");

    OpenLink();
    while (m_exitCode < 0) {
        if (m_stop != nullptr && m_stop->Requested()) {
            m_exitCode = BRIDGE_EXIT_STOPPED;
            break;
        }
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

    if (m_exitCode == BRIDGE_EXIT_STOPPED)
        m_log.Line(LogLevel::Info, "stopping");
    // A clean disconnect sends no last will: say it ourselves.
    m_mqtt.Stop(m_brokerUp ? "offline" : "");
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
    m_log.Line(LogLevel::Warning, "cannot open the link (" + LinkName() +
                                      "): " + m_session->Message() + "; again in " +
                                      std::to_string(m_backoffMs) + " ms");
    m_phase = Phase::Down;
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
    m_log.Line(LogLevel::Info, "online: version " + m_version + ", path " + PathPayload(m_path));
    PublishAll();
}

void CBridge::OnSwitched(int path) {
    m_path = path;
    m_log.Line(LogLevel::Info, "switched to " + PathPayload(m_path));
    PublishState();
}

void CBridge::OnStateChanged(int path, bool) {
    if (m_phase != Phase::Online || path == m_path)
        return;
    m_path = path;
    m_log.Line(LogLevel::Info, "device reports path " + PathPayload(path));
    PublishState();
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
            if (!m_brokerEverUp && CMqttClient::IsTlsFailure(event->code)) {
                m_log.Line(LogLevel::Error, "TLS with the broker " + m_options.broker +
                                                " failed: " + CMqttClient::ReasonText(event->code) +
                                                " (check the CA, certificate and key files)");
                m_exitCode = BRIDGE_EXIT_BROKER;
                return;
            }
            if (m_brokerUp)
                m_log.Line(LogLevel::Warning,
                           "broker connection lost: " + CMqttClient::ReasonText(event->code) +
                               "; reconnecting");
            else
                m_log.Line(LogLevel::Warning, "broker " + m_options.broker + " not reachable: " +
                                                  CMqttClient::ReasonText(event->code) +
                                                  "; retrying");
            m_brokerUp = false;
            break;
        case MqttEvent::Kind::Message:
            OnBrokerMessage(*event);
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

void CBridge::OnBrokerConnected() {
    m_brokerUp = true;
    m_brokerEverUp = true;
    m_log.Line(LogLevel::Info, "broker connected: " + m_options.broker);
    m_mqtt.Subscribe(m_topics.Subscription());
    PublishAll();
}

void CBridge::OnBrokerMessage(const MqttEvent& event) {
    if (event.topic == m_topics.Set()) {
        // A retained command would switch the device again at every start.
        if (event.retained) {
            BridgeError error =
                Refused("payload", "retained commands are not taken", event.topic, event.payload);
            PublishError(error);
            return;
        }
        OnSet(event.payload);
        return;
    }
    // Our own retained topics come back once at subscription; errors are
    // never answered, so two bridges on one prefix cannot ping-pong.
    const bool ours = event.topic == m_topics.State() || event.topic == m_topics.Role() ||
                      event.topic == m_topics.Version() || event.topic == m_topics.Availability();
    if ((ours && event.retained) || event.topic == m_topics.Error())
        return;
    m_log.Line(LogLevel::Warning, "message on a foreign topic refused: " + event.topic);
    PublishError(Refused("topic", "not a command topic; commands go to " + m_topics.Set(),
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
            PublishState();
        return;
    }
    m_log.Line(LogLevel::Info, "set " + payload + ": switching to " + PathPayload(CurrentPath()));
}

void CBridge::PublishAll() {
    if (!m_brokerUp)
        return;
    // Availability last: whoever sees "online" finds the rest already there.
    PublishDeviceTopics();
    if (m_phase == Phase::Online)
        PublishState();
    PublishAvailability();
}

void CBridge::PublishAvailability() {
    if (m_brokerUp)
        m_mqtt.Publish(m_topics.Availability(), m_phase == Phase::Online ? "online" : "offline",
                       true);
}

void CBridge::PublishState() {
    if (m_brokerUp && m_path >= 0)
        m_mqtt.Publish(m_topics.State(), PathPayload(m_path), true);
}

void CBridge::PublishDeviceTopics() {
    if (!m_brokerUp)
        return;
    if (!m_version.empty())
        m_mqtt.Publish(m_topics.Version(), m_version, true);
    if (!m_role.empty())
        m_mqtt.Publish(m_topics.Role(), m_role, true);
    PublishDiscovery();
}

void CBridge::PublishDiscovery() {
    if (m_brokerUp && m_options.discovery)
        m_mqtt.Publish(m_topics.Discovery(), m_topics.DiscoveryConfig(m_version), true);
}

void CBridge::PublishError(const BridgeError& error) {
    if (m_brokerUp)
        m_mqtt.Publish(m_topics.Error(), ErrorJson(m_options.id, error), false);
}
