#include "MqttClient.h"

#include "bridge/BridgeTopics.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// One round of the library's network work on poll(), which (unlike the
// library's own select() loop) takes descriptors of any number: the process
// holds many sockets, so the broker's can be far above 1024. wakeFd (an
// eventfd, or -1) ends the wait early when another thread queued a packet.
int PollOnce(mosquitto* mosq, int wakeFd, int timeoutMs) {
    const int sock = mosquitto_socket(mosq);
    if (sock < 0)
        return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {
        {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0},
        {wakeFd, POLLIN, 0}};
    if (poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wakeFd, &count, sizeof count);
    }
    int rc = MOSQ_ERR_SUCCESS;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        rc = mosquitto_loop_read(mosq, 1);
    // Also what was queued while poll waited: the socket does not block.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq))
        rc = mosquitto_loop_write(mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0)
        rc = mosquitto_loop_misc(mosq); // keepalive pings, a broker that stopped answering
    return rc;
}

// Errors the library's own loop gave up on rather than reconnecting.
bool IsFatal(int rc) {
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    default:
        return false;
    }
}

} // namespace

void MqttLibraryCleanup() {
    mosquitto_lib_cleanup();
}

CMqttClient::CMqttClient(std::function<void()> wake) : m_wake(std::move(wake)) {}

CMqttClient::~CMqttClient() {
    Stop();
    mosquitto_property_free_all(&m_markProperty);
}

namespace {

// What every connection of the process needs: MQTT 5, the login and TLS.
int ConfigureAccess(mosquitto* mosq, const MqttSettings& s) {
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    int rc = MOSQ_ERR_SUCCESS;
    if (!s.user.empty())
        rc = mosquitto_username_pw_set(mosq, s.user.c_str(),
                                       s.password.empty() ? nullptr : s.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && s.broker.tls)
        rc = mosquitto_tls_set(mosq, s.caFile.empty() ? nullptr : s.caFile.c_str(),
                               s.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                               s.certFile.empty() ? nullptr : s.certFile.c_str(),
                               s.keyFile.empty() ? nullptr : s.keyFile.c_str(), nullptr);
    return rc;
}

// The claim connection's progress, on the calling thread alone.
struct ClaimProgress {
    bool connected = false;
    bool failed = false;
    int mid = -1;
    bool acked = false;
};

} // namespace

bool CMqttClient::ShortConnection(const MqttSettings& s, const char* clientId, bool claim) {
    mosquitto* mosq = mosquitto_new(clientId, true, nullptr);
    if (mosq == nullptr)
        return false;
    ClaimProgress progress;
    mosquitto_user_data_set(mosq, &progress);
    mosquitto_connect_v5_callback_set(mosq,
                                      [](mosquitto*, void* p, int rc, int, const mqtt5__property*) {
                                          auto* step = static_cast<ClaimProgress*>(p);
                                          (rc == 0 ? step->connected : step->failed) = true;
                                      });
    mosquitto_publish_v5_callback_set(
        mosq, [](mosquitto*, void* p, int mid, int reason, const mqtt5__property*) {
            auto* step = static_cast<ClaimProgress*>(p);
            if (mid == step->mid)
                (reason < 128 ? step->acked : step->failed) = true;
        });
    const auto deadline = std::chrono::steady_clock::now() + s.ackBound;
    bool ok = ConfigureAccess(mosq, s) == MOSQ_ERR_SUCCESS &&
              mosquitto_connect(mosq, s.broker.host.c_str(), s.broker.port, s.keepAliveSeconds) ==
                  MOSQ_ERR_SUCCESS;
    bool sent = false;
    while (ok && !(claim ? progress.acked : progress.connected) && !progress.failed &&
           std::chrono::steady_clock::now() < deadline) {
        if (claim && progress.connected && !sent) {
            ok = mosquitto_publish(mosq, &progress.mid, s.claimTopic.c_str(),
                                   static_cast<int>(s.claim.size()), s.claim.data(), 1,
                                   true) == MOSQ_ERR_SUCCESS;
            sent = true;
        }
        ok = ok && PollOnce(mosq, -1, 50) == MOSQ_ERR_SUCCESS;
    }
    ok = ok && (claim ? progress.acked : progress.connected);
    if (progress.connected) {
        mosquitto_disconnect(mosq);
        PollOnce(mosq, -1, 0); // the DISCONNECT out
    }
    mosquitto_destroy(mosq);
    return ok;
}

bool CMqttClient::Start(const MqttSettings& s, std::string& error) {
    InitLibrary();
    if (s.broker.tls && !CheckTlsFiles(s, error))
        return false;
    m_ackBound = s.ackBound;
    m_claimTopic = s.claimTopic;
    m_claim = s.claim;
    if (!m_claimTopic.empty()) {
        // Not fatal when it fails: the claim is published again at every
        // connect, and an older process that reconnects hears it then.
        ShortConnection(s, nullptr, true);
        // A clean start under the shared client id (with no session expiry)
        // ends what an earlier process left of the session: subscriptions of
        // switchers no longer listed, commands sent while it was stopped.
        // The session is kept from here on, across the reconnects.
        ShortConnection(s, s.clientId.c_str(), false);
    }
    // Clean start off: the broker keeps the subscription (and the QoS 1
    // commands for it) while the bridge reconnects, within the session expiry.
    m_mosq = mosquitto_new(s.clientId.c_str(), false, this);
    if (m_mosq == nullptr) {
        error = "cannot create the MQTT client";
        return false;
    }
    mosquitto_connect_v5_callback_set(m_mosq, &CMqttClient::OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, &CMqttClient::OnDisconnect);
    mosquitto_message_v5_callback_set(m_mosq, &CMqttClient::OnMessage);
    mosquitto_log_callback_set(m_mosq, &CMqttClient::OnLog);
    mosquitto_subscribe_v5_callback_set(m_mosq, &CMqttClient::OnSubscribe);
    mosquitto_publish_v5_callback_set(m_mosq, &CMqttClient::OnPublish);

    // MQTT 5 first: the will's properties need it.
    int rc = ConfigureAccess(m_mosq, s);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = s.broker.tls ? "TLS setup (CA, certificate or key file): " + ReasonText(rc)
                             : "MQTT client setup: " + ReasonText(rc);
        return false;
    }
    if (!s.mark.empty())
        rc = mosquitto_property_add_string_pair(&m_markProperty, MQTT_PROP_USER_PROPERTY,
                                                MQTT_MARK_PROPERTY, s.mark.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !s.willTopic.empty()) {
        // The library takes the will's properties over: a copy of its own.
        mosquitto_property* willProperties = nullptr;
        if (m_markProperty != nullptr)
            rc = mosquitto_property_copy_all(&willProperties, m_markProperty);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_will_set_v5(m_mosq, s.willTopic.c_str(),
                                       static_cast<int>(s.willPayload.size()), s.willPayload.data(),
                                       1, true, willProperties);
        if (rc != MOSQ_ERR_SUCCESS)
            mosquitto_property_free_all(&willProperties);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = "MQTT client setup: " + ReasonText(rc);
        return false;
    }
    m_willTopic = s.willTopic;
    m_mark = s.mark;

    mosquitto_property* props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<uint32_t>(s.sessionExpirySeconds));
    // A huge payload sent to the bridge is the broker's to drop, not ours to hold.
    mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, MQTT_MAX_INCOMING_PACKET);
    // The first attempt is made here (it stores the properties for every
    // reconnect); a broker that is not up yet is tried again by the loop.
    rc = mosquitto_connect_bind_v5(m_mosq, s.broker.host.c_str(), s.broker.port, s.keepAliveSeconds,
                                   nullptr, props);
    const int connectErrno = errno;
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_TLS) {
        error = "cannot connect to the broker " + s.broker.host + ": " + ReasonText(rc);
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        MqttEvent event;
        event.kind = MqttEvent::Kind::Disconnected;
        event.code = rc;
        event.sysErrno = connectErrno;
        Push(std::move(event));
    }
    mosquitto_threaded_set(m_mosq, true);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0) {
        error = std::string("MQTT client setup: ") + std::strerror(errno);
        return false;
    }
    m_reconnectMin = std::chrono::seconds(s.reconnectMinSeconds);
    m_reconnectMax = std::chrono::seconds(s.reconnectMaxSeconds);
    m_stopping = false;
    m_thread = std::thread([this] { NetworkLoop(); });
    m_looping = true;
    return true;
}

void CMqttClient::NetworkLoop() {
    std::chrono::milliseconds pause = m_reconnectMin;
    for (;;) {
        int rc = MOSQ_ERR_NO_CONN;
        // Until the socket is closed: by the library on a lost connection
        // (its disconnect callback runs), or once a DISCONNECT went out.
        while (mosquitto_socket(m_mosq) >= 0) {
            rc = PollOnce(m_mosq, m_wakeFd, 1000);
            if (rc != MOSQ_ERR_SUCCESS)
                break;
        }
        const int sysErrno = errno;
        std::unique_lock<std::mutex> lock(m_mutex);
        // Ends on a clean disconnect (Stop, a take-over) and stays down.
        if (m_stopping || m_disconnecting || rc == MOSQ_ERR_SUCCESS)
            return;
        if (m_connectedSinceFailure)
            pause = m_reconnectMin;
        m_connectedSinceFailure = false;
        lock.unlock();
        // A lost connection was reported by the library already; what it
        // took for fatal (a failed TLS handshake, a protocol error), which a
        // broker being re-keyed or restarted can give at any time, is
        // reported here and tried again all the same.
        if (IsFatal(rc)) {
            MqttEvent event;
            event.kind = MqttEvent::Kind::Disconnected;
            event.code = rc;
            event.sysErrno = sysErrno;
            Push(std::move(event));
        }
        lock.lock();
        if (m_stopWake.wait_for(lock, pause, [this] { return m_stopping; }))
            return;
        lock.unlock();
        pause = std::min(pause * 2, std::chrono::milliseconds(m_reconnectMax));
        mosquitto_reconnect(m_mosq); // a failure shows in the next round
    }
}

void CMqttClient::Disconnect() {
    m_disconnecting = true;
    mosquitto_disconnect(m_mosq);
    WakeNetworkThread();
}

void CMqttClient::WakeNetworkThread() {
    if (m_wakeFd < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
}

void CMqttClient::Stop(const std::string& lastPayload) {
    if (m_mosq == nullptr)
        return;
    if (m_looping) {
        if (!lastPayload.empty() && !m_willTopic.empty())
            Publish(m_willTopic, lastPayload, true);
        // A DISCONNECT sent now would overtake the messages the library still
        // holds back (at most the broker's receive maximum are on their way).
        WaitForAcks(m_ackBound);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_stopWake.notify_all();
        Disconnect();
        // The thread ends once the disconnect went out (or at once when the
        // broker is gone).
        m_thread.join();
        m_looping = false;
    }
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    m_wakeFd = -1;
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

std::string CMqttClient::TakeTopic(std::map<int, std::string>& table, int mid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = table.find(mid);
    if (it == table.end())
        return {};
    std::string topic = std::move(it->second);
    table.erase(it);
    return topic;
}

bool CMqttClient::Publish(const std::string& topic, const std::string& payload, bool retain,
                          int qos) {
    if (m_mosq == nullptr)
        return false;
    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    {
        // Held across the call so that the broker's answer finds the topic.
        std::lock_guard<std::mutex> lock(m_mutex);
        rc = mosquitto_publish_v5(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), qos, retain, m_markProperty);
        if (rc == MOSQ_ERR_SUCCESS && qos > 0)
            m_publishing[mid] = topic;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        WakeNetworkThread();
        return true;
    }
    PushFailure(MqttEvent::Kind::PublishFailed, rc, topic);
    return false;
}

bool CMqttClient::WaitForAcks(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_acked.wait_for(lock, bound, [this] { return m_publishing.empty() || !m_connected; }) &&
           m_publishing.empty();
}

bool CMqttClient::Unsubscribe(const std::string& topic) {
    if (m_mosq == nullptr)
        return false;
    const bool queued = mosquitto_unsubscribe(m_mosq, nullptr, topic.c_str()) == MOSQ_ERR_SUCCESS;
    WakeNetworkThread();
    return queued;
}

bool CMqttClient::Subscribe(const std::string& topic, int qos) {
    if (m_mosq == nullptr)
        return false;
    int mid = 0;
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        rc = mosquitto_subscribe_v5(m_mosq, &mid, topic.c_str(), qos,
                                    MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                                    nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            m_subscribing[mid] = topic;
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        WakeNetworkThread();
        return true;
    }
    // Not even sent: as good as refused.
    PushFailure(MqttEvent::Kind::Subscribed, rc < 128 ? MQTT_RC_UNSPECIFIED : rc, topic);
    return false;
}

bool CMqttClient::IsOwnEarlier(const MqttEvent& event) const {
    return !event.mark.empty() && !IsNewerClaim(event.mark, m_mark);
}

void CMqttClient::PushFailure(MqttEvent::Kind kind, int code, const std::string& topic) {
    MqttEvent event;
    event.kind = kind;
    event.code = code;
    event.sysErrno = errno;
    event.topic = topic;
    Push(std::move(event));
}

void CMqttClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                              const mqtt5__property*) {
    auto* client = static_cast<CMqttClient*>(self);
    MqttEvent event;
    event.kind = MqttEvent::Kind::Subscribed;
    event.topic = client->TakeTopic(client->m_subscribing, mid);
    // One topic a request: its one answer, a granted QoS or a refusal.
    event.code = count > 0 && granted != nullptr ? granted[0] : MQTT_RC_UNSPECIFIED;
    client->Push(std::move(event));
}

void CMqttClient::OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*) {
    auto* client = static_cast<CMqttClient*>(self);
    std::string topic = client->TakeTopic(client->m_publishing, mid);
    client->m_acked.notify_all();
    if (reason < 128)
        return;
    MqttEvent event;
    event.kind = MqttEvent::Kind::PublishFailed;
    event.code = reason;
    event.topic = std::move(topic);
    client->Push(std::move(event));
}

void CMqttClient::OnConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
    auto* client = static_cast<CMqttClient*>(self);
    {
        // Answers to the requests of an earlier connection never come.
        std::lock_guard<std::mutex> lock(client->m_mutex);
        client->m_subscribing.clear();
        client->m_publishing.clear();
        client->m_connectedSinceFailure = client->m_connectedSinceFailure || rc == 0;
        client->m_connected = rc == 0;
    }
    client->m_acked.notify_all();
    MqttEvent event;
    event.kind = rc == 0 ? MqttEvent::Kind::Connected : MqttEvent::Kind::Refused;
    event.code = rc;
    static_cast<CMqttClient*>(self)->Push(std::move(event));
}

void CMqttClient::OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
    const int sysErrno = errno;
    auto* client = static_cast<CMqttClient*>(self);
    {
        std::lock_guard<std::mutex> lock(client->m_mutex);
        client->m_connected = false;
    }
    client->m_acked.notify_all();
    // Another connection with our client id: reconnecting would only throw
    // that one off in turn.
    if (IsTakeOver(rc))
        client->Disconnect();
    MqttEvent event;
    event.kind = MqttEvent::Kind::Disconnected;
    event.code = rc;
    event.sysErrno = sysErrno;
    client->Push(std::move(event));
}

void CMqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                            const mqtt5__property* properties) {
    auto* client = static_cast<CMqttClient*>(self);
    MqttEvent event;
    event.kind = MqttEvent::Kind::Message;
    event.topic = message->topic != nullptr ? message->topic : "";
    if (message->payload != nullptr && message->payloadlen > 0)
        event.payload.assign(static_cast<const char*>(message->payload),
                             static_cast<std::size_t>(message->payloadlen));
    event.retained = message->retain;
    bool skipFirst = false;
    for (const mosquitto_property* p = properties;; skipFirst = true) {
        char* name = nullptr;
        char* value = nullptr;
        p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                skipFirst);
        if (p == nullptr)
            break;
        if (std::strcmp(name, MQTT_MARK_PROPERTY) == 0)
            event.mark = value;
        std::free(name);
        std::free(value);
    }
    if (!client->m_claimTopic.empty() && event.topic == client->m_claimTopic &&
        IsNewerClaim(event.payload, client->m_claim)) {
        // Here, not on the owner's thread: the newer process is about to
        // connect with the same client id, and the library would reconnect
        // after that take-over before the owner's thread got to it.
        client->Disconnect();
        event.kind = MqttEvent::Kind::TakenOver;
    }
    client->Push(std::move(event));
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

std::string CMqttClient::ReasonText(int code, int sysErrno) {
    if (code >= 128)
        return mosquitto_reason_string(code) + std::string(" (") + std::to_string(code) + ")";
    // The library's text for this code is strerror of the caller's errno,
    // which is not the errno of the thread that failed.
    if (code == MOSQ_ERR_ERRNO)
        return sysErrno != 0 ? std::strerror(sysErrno) : "system call failed";
    return mosquitto_strerror(code);
}

bool CMqttClient::IsTakeOver(int code) {
    return code == MQTT_RC_SESSION_TAKEN_OVER;
}

bool CMqttClient::CheckTlsFiles(const MqttSettings& s, std::string& error) {
    const std::pair<const char*, const std::string*> files[] = {
        {"CA file", &s.caFile}, {"certificate file", &s.certFile}, {"key file", &s.keyFile}};
    for (const auto& [what, path] : files) {
        if (path->empty())
            continue;
        const int fd = open(path->c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = std::string("TLS setup: ") + what + " '" + *path + "': " + std::strerror(errno);
            return false;
        }
        close(fd);
    }
    return true;
}

bool CMqttClient::IsTlsFailure(int code) {
    return code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE;
}

bool CMqttClient::IsLoginRefusal(int code) {
    // MQTT 5 reason codes, and the 3.1.1 return codes a broker may fall back to.
    return code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED ||
           code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED;
}
