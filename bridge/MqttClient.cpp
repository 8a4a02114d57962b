#include "MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <mutex>

namespace {

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

} // namespace

void MqttLibraryCleanup() {
    mosquitto_lib_cleanup();
}

CMqttClient::CMqttClient(std::function<void()> wake) : m_wake(std::move(wake)) {}

CMqttClient::~CMqttClient() {
    Stop();
}

bool CMqttClient::Start(const MqttSettings& s, std::string& error) {
    InitLibrary();
    // Clean start off: the broker keeps the subscription (and the QoS 1
    // commands for it) while the bridge reconnects, within the session expiry.
    m_mosq = mosquitto_new(s.clientId.c_str(), false, this);
    if (m_mosq == nullptr) {
        error = "cannot create the MQTT client";
        return false;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_mosq, &CMqttClient::OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &CMqttClient::OnDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, &CMqttClient::OnMessage);
    mosquitto_log_callback_set(m_mosq, &CMqttClient::OnLog);
    mosquitto_reconnect_delay_set(m_mosq, s.reconnectMinSeconds, s.reconnectMaxSeconds, true);

    int rc = MOSQ_ERR_SUCCESS;
    if (!s.user.empty())
        rc = mosquitto_username_pw_set(m_mosq, s.user.c_str(),
                                       s.password.empty() ? nullptr : s.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !s.willTopic.empty())
        rc = mosquitto_will_set(m_mosq, s.willTopic.c_str(), static_cast<int>(s.willPayload.size()),
                                s.willPayload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "MQTT client setup: " + ReasonText(rc);
        return false;
    }
    m_willTopic = s.willTopic;
    if (s.broker.tls) {
        rc = mosquitto_tls_set(m_mosq, s.caFile.empty() ? nullptr : s.caFile.c_str(),
                               s.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                               s.certFile.empty() ? nullptr : s.certFile.c_str(),
                               s.keyFile.empty() ? nullptr : s.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = "TLS setup (CA, certificate or key file): " + ReasonText(rc);
            return false;
        }
    }

    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<uint32_t>(s.sessionExpirySeconds));
    // The first attempt is made here (it stores the properties for every
    // reconnect); a broker that is not up yet is tried again by the loop.
    rc = mosquitto_connect_bind_v5(m_mosq, s.broker.host.c_str(), s.broker.port, s.keepAliveSeconds,
                                   nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_TLS) {
        error = "cannot connect to the broker " + s.broker.host + ": " + ReasonText(rc);
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        MqttEvent event;
        event.kind = MqttEvent::Kind::Disconnected;
        event.code = rc;
        Push(std::move(event));
    }
    rc = mosquitto_loop_start(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "MQTT network thread: " + ReasonText(rc);
        return false;
    }
    m_looping = true;
    return true;
}

void CMqttClient::Stop(const std::string& lastPayload) {
    if (m_mosq == nullptr)
        return;
    if (m_looping) {
        if (!lastPayload.empty() && !m_willTopic.empty())
            Publish(m_willTopic, lastPayload, true);
        mosquitto_disconnect(m_mosq);
        // The thread ends once the disconnect went out (or at once when the
        // broker is gone).
        mosquitto_loop_stop(m_mosq, false);
        m_looping = false;
    }
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
}

void CMqttClient::Push(MqttEvent event) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    if (m_wake)
        m_wake();
}

std::optional<MqttEvent> CMqttClient::TakeEvent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.empty())
        return std::nullopt;
    MqttEvent event = std::move(m_events.front());
    m_events.pop_front();
    return event;
}

bool CMqttClient::Publish(const std::string& topic, const std::string& payload, bool retain,
                          int qos) {
    if (m_mosq == nullptr)
        return false;
    return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool CMqttClient::Subscribe(const std::string& topic, int qos) {
    if (m_mosq == nullptr)
        return false;
    return mosquitto_subscribe_v5(m_mosq, nullptr, topic.c_str(), qos, MQTT_SUB_OPT_NO_LOCAL,
                                  nullptr) == MOSQ_ERR_SUCCESS;
}

void CMqttClient::OnConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
    MqttEvent event;
    event.kind = rc == 0 ? MqttEvent::Kind::Connected : MqttEvent::Kind::Refused;
    event.code = rc;
    static_cast<CMqttClient*>(self)->Push(std::move(event));
}

void CMqttClient::OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
    MqttEvent event;
    event.kind = MqttEvent::Kind::Disconnected;
    event.code = rc;
    static_cast<CMqttClient*>(self)->Push(std::move(event));
}

void CMqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                            const mqtt5__property*) {
    MqttEvent event;
    event.kind = MqttEvent::Kind::Message;
    event.topic = message->topic != nullptr ? message->topic : "";
    if (message->payload != nullptr && message->payloadlen > 0)
        event.payload.assign(static_cast<const char*>(message->payload),
                             static_cast<std::size_t>(message->payloadlen));
    event.retained = message->retain;
    static_cast<CMqttClient*>(self)->Push(std::move(event));
}

void CMqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
    // Only what goes wrong: a failed TLS handshake in the network thread is
    // reported nowhere else.
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr)
        return;
    MqttEvent event;
    event.kind = MqttEvent::Kind::LibraryError;
    event.payload = text;
    static_cast<CMqttClient*>(self)->Push(std::move(event));
}

bool CMqttClient::IsTlsFailureText(const std::string& text) {
    return text.rfind("OpenSSL Error", 0) == 0;
}

std::string CMqttClient::ReasonText(int code) {
    if (code >= 128)
        return mosquitto_reason_string(code) + std::string(" (") + std::to_string(code) + ")";
    return mosquitto_strerror(code);
}

bool CMqttClient::IsTlsFailure(int code) {
    return code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE;
}

bool CMqttClient::IsLoginRefusal(int code) {
    // MQTT 5 reason codes, and the 3.1.1 return codes a broker may fall back to.
    return code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED ||
           code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED;
}
