#include "Bridge.h"

#include "connection/DeviceReport.h"
#include "connection/OperatorTexts.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "protocol/VersionInfo.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

int ScaleMs(int ms, double factor) {
    return std::max(1, static_cast<int>(std::lround(ms * factor)));
}

std::string TrimNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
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

} // namespace

BridgeTimings BridgeTimings::Scaled(double factor) const {
    BridgeTimings t = *this;
    t.reopenFirstMs = ScaleMs(reopenFirstMs, factor);
    t.reopenMaxMs = ScaleMs(reopenMaxMs, factor);
    t.refusedRetryMs = ScaleMs(refusedRetryMs, factor);
    t.sliceMs = ScaleMs(sliceMs, factor);
    return t;
}

CBridge::CBridge(const BridgeOptions& options, const LinkEnvironment& env, CBridgeLog& log,
                 const std::atomic<bool>* stop)
    : m_options(options), m_env(env), m_log(log), m_stop(stop),
      m_topics(options.prefix, options.id), m_trace(log),
      m_mqtt([this] { m_queue.PostMessage(WM_BRIDGE_MQTT, 0, 0); }) {
    if (m_env.timeScale != 1.0)
        m_timings = m_timings.Scaled(m_env.timeScale);
    m_backoffMs = m_timings.reopenFirstMs;
}

CBridge::~CBridge() {
    // The broker's thread first (it wakes the queue), then the link worker.
    m_mqtt.Stop();
    m_controller.reset(); // with its session: no worker posts or taps any more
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
    LinkTimings timings;
    if (m_env.timeScale != 1.0)
        timings = timings.Scaled(m_env.timeScale);
    timings.net.port = m_options.netPort != 0 ? m_options.netPort : m_env.netPort;
    m_controller = std::make_unique<CLinkController>(m_view, timings);
    m_view.OnStateShown([this](int) { OnDeviceStateShown(); });
    m_controller->m_session.m_pMainDlg.store(&m_queue);
    if (m_options.trace)
        m_controller->m_session.SetFrameTap(&m_trace); // before any link opens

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
        if (m_stop != nullptr && m_stop->load()) {
            m_exitCode = BRIDGE_EXIT_STOPPED;
            break;
        }
        if (std::optional<QueuedMessage> message = m_queue.Take(m_timings.sliceMs)) {
            if (message->kind == QueuedMessage::Kind::Window && message->message == WM_BRIDGE_MQTT)
                HandleBrokerEvents();
            else
                HandleLinkMessage(*message);
        }
        CheckLink();
    }

    if (m_exitCode == BRIDGE_EXIT_STOPPED)
        m_log.Line(LogLevel::Info, "stopping");
    // A clean disconnect sends no last will: say it ourselves.
    m_mqtt.Stop(m_brokerUp ? "offline" : "");
    m_controller->CloseLink();
    return m_exitCode;
}

// ---- the switcher's link ----

void CBridge::OpenLink() {
    const std::size_t shown = m_view.Messages().size();
    switch (m_options.link) {
    case BridgeLink::Serial:
        m_controller->OnSerialConnect(m_options.target);
        break;
    case BridgeLink::Usb:
        m_controller->OnUsbConnect();
        break;
    case BridgeLink::Net:
        m_controller->OnNetConnect(m_options.target);
        break;
    case BridgeLink::None:
        break;
    }
    if (m_controller->State() != ConnectionState::Idle) {
        m_phase = Phase::Opening;
        m_log.Line(LogLevel::Info, "link open (" + LinkName() + "), checking the version");
        return;
    }
    const std::string why =
        m_view.Messages().size() > shown ? TrimNewlines(m_view.Messages().back()) : "";
    m_log.Line(LogLevel::Warning, "cannot open the link (" + LinkName() + "): " + why +
                                      "; again in " + std::to_string(m_backoffMs) + " ms");
    m_phase = Phase::Down;
    ScheduleReopen(m_backoffMs);
    m_backoffMs = std::min(m_backoffMs * 2, m_timings.reopenMaxMs);
}

void CBridge::ScheduleReopen(int delayMs) {
    m_reopenAt = Clock::now() + std::chrono::milliseconds(delayMs);
}

void CBridge::HandleLinkMessage(const QueuedMessage& message) {
    if (message.kind == QueuedMessage::Kind::Box) {
        m_log.Line(LogLevel::Warning, message.caption + ": " + TrimNewlines(message.text));
        return;
    }
    const bool wasOpen = m_controller->State() != ConnectionState::Idle;
    if (message.message == WM_VERSION_RESULT && wasOpen)
        m_verdict = static_cast<int>(message.wParam);
    m_controller->HandleMessage(message.message, message.wParam, message.lParam);
    if (wasOpen && m_controller->State() == ConnectionState::Idle)
        LinkClosed(message.message);
}

void CBridge::LinkClosed(UINT message) {
    const bool wasOnline = m_phase == Phase::Online;
    m_setPending = false;
    const std::string text =
        m_view.Messages().empty() ? std::string() : TrimNewlines(m_view.Messages().back());
    if (message == WM_VERSION_RESULT || message == WM_DEVICE_STATE) {
        // The device answered but must not be switched: an incompatible
        // version or a slave unit. Asked again much later.
        BridgeError error;
        error.version = DeviceVersionText(m_controller->m_session);
        error.message = text;
        if (message == WM_VERSION_RESULT && m_verdict != VERSION_OK) {
            error.kind = "version";
            error.verdict = m_verdict;
        } else {
            error.kind = "slave";
            m_role = "slave";
        }
        m_version = error.version;
        m_phase = Phase::Refused;
        m_log.Line(LogLevel::Error, "refused (" + error.kind + "): " + text + " [version " +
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

void CBridge::CheckLink() {
    switch (m_phase) {
    case Phase::Down:
    case Phase::Refused:
        if (Clock::now() >= m_reopenAt)
            OpenLink();
        break;
    case Phase::Opening:
        // Online once the version passed and the first state query was
        // answered (it leaves the queue only then).
        if (m_controller->State() == ConnectionState::Connected &&
            !m_controller->HasPendingRequests()) {
            m_phase = Phase::Online;
            m_backoffMs = m_timings.reopenFirstMs;
            m_version = DeviceVersionText(m_controller->m_session);
            m_role = "host";
            m_path = CurrentPath();
            m_log.Line(LogLevel::Info,
                       "online: version " + m_version + ", path " + PathPayload(m_path));
            PublishAll();
        }
        break;
    case Phase::Online:
        if (m_setPending) {
            bool pending = true;
            {
                std::lock_guard<CCriticalSection> lock(m_controller->m_session.m_csComm);
                pending = m_controller->m_session.m_bSwitchPending != 0;
            }
            if (!pending) {
                m_setPending = false;
                m_path = CurrentPath();
                m_log.Line(LogLevel::Info, "switched to " + PathPayload(m_path));
                PublishState();
            }
        }
        break;
    }
}

void CBridge::OnDeviceStateShown() {
    if (m_phase != Phase::Online)
        return;
    const int path = CurrentPath();
    if (path == m_path)
        return;
    m_path = path;
    m_log.Line(LogLevel::Info, "device reports path " + PathPayload(path));
    PublishState();
}

int CBridge::CurrentPath() {
    std::lock_guard<CCriticalSection> lock(m_controller->m_session.m_csComm);
    return m_controller->m_session.m_byCurState[0] != 0 ? 1 : 0;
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
    const int shown = CurrentPath();
    const int target = command == SET_TOGGLE ? 1 - shown : command;
    if (target == shown) {
        // Already there (or already on the way): a repeated A or B does no harm.
        if (!m_setPending)
            PublishState();
        return;
    }
    m_controller->OnSwitch();
    // A device-side change between the look and the click flips the other
    // way; a second click puts the wanted path back.
    if (m_controller->m_nSwitchTarget != target)
        m_controller->OnSwitch();
    m_setPending = true;
    m_log.Line(LogLevel::Info, "set " + payload + ": switching to " + PathPayload(target));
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
