#include "MqttProbe.h"

#include <mosquitto.h>

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace {
std::atomic<int> g_probeCount{0};
}

CMqttProbe::CMqttProbe() {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); }); // after the last probe
    });
    const std::string id =
        "kx507-probe-" + std::to_string(getpid()) + "-" + std::to_string(g_probeCount.fetch_add(1));
    m_mosq = mosquitto_new(id.c_str(), true, this);
    mosquitto_connect_callback_set(m_mosq, &CMqttProbe::OnConnect);
    mosquitto_disconnect_callback_set(m_mosq, &CMqttProbe::OnDisconnect);
    mosquitto_message_callback_set(m_mosq, &CMqttProbe::OnMessage);
    mosquitto_reconnect_delay_set(m_mosq, 1, 2, false);
}

CMqttProbe::~CMqttProbe() {
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
}

void CMqttProbe::SetLogin(const std::string& user, const std::string& password) {
    mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
}

bool CMqttProbe::Connect(int port, const std::string& filter, std::chrono::milliseconds bound) {
    m_filter = filter;
    // A broker that is not up yet is tried again by the network thread.
    mosquitto_connect_async(m_mosq, "127.0.0.1", port, 30);
    if (mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS)
        return false;
    return WaitFor([this] { return m_connected; }, bound);
}

bool CMqttProbe::Publish(const std::string& topic, const std::string& payload, bool retain,
                         int qos) {
    return mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

bool CMqttProbe::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, bound, done);
}

bool CMqttProbe::WaitForPayload(const std::string& topic, const std::string& payload,
                                std::chrono::milliseconds bound) {
    return WaitFor([&] { return Count(topic) > 0 && Last(topic) == payload; }, bound);
}

ProbeMessage CMqttProbe::WaitForNext(const std::string& topic, std::size_t after,
                                     std::chrono::milliseconds bound) {
    if (!WaitFor([&] { return Count(topic) > after; }, bound))
        return {};
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages[topic][after];
}

std::string CMqttProbe::Last(const std::string& topic) const {
    const auto it = m_messages.find(topic);
    return it == m_messages.end() || it->second.empty() ? std::string() : it->second.back().payload;
}

std::size_t CMqttProbe::Count(const std::string& topic) const {
    const auto it = m_messages.find(topic);
    return it == m_messages.end() ? 0 : it->second.size();
}

std::vector<ProbeMessage> CMqttProbe::On(const std::string& topic) const {
    const auto it = m_messages.find(topic);
    return it == m_messages.end() ? std::vector<ProbeMessage>{} : it->second;
}

void CMqttProbe::OnConnect(mosquitto* mosq, void* self, int rc) {
    auto* probe = static_cast<CMqttProbe*>(self);
    if (rc != 0)
        return;
    mosquitto_subscribe(mosq, nullptr, probe->m_filter.c_str(), 1);
    {
        std::lock_guard<std::mutex> lock(probe->m_mutex);
        probe->m_connected = true;
    }
    probe->m_changed.notify_all();
}

void CMqttProbe::OnDisconnect(mosquitto*, void* self, int) {
    auto* probe = static_cast<CMqttProbe*>(self);
    {
        std::lock_guard<std::mutex> lock(probe->m_mutex);
        probe->m_connected = false;
    }
    probe->m_changed.notify_all();
}

void CMqttProbe::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* probe = static_cast<CMqttProbe*>(self);
    ProbeMessage m;
    m.topic = message->topic;
    if (message->payloadlen > 0)
        m.payload.assign(static_cast<const char*>(message->payload),
                         static_cast<std::size_t>(message->payloadlen));
    m.retained = message->retain;
    {
        std::lock_guard<std::mutex> lock(probe->m_mutex);
        probe->m_messages[m.topic].push_back(m);
    }
    probe->m_changed.notify_all();
}
