// A plain libmosquitto client for tests and benchmarks: records every message
// under '#' and publishes commands; every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

struct ProbeMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class CMqttProbe {
public:
    CMqttProbe();
    ~CMqttProbe();
    CMqttProbe(const CMqttProbe&) = delete;
    CMqttProbe& operator=(const CMqttProbe&) = delete;

    // Before Connect: log in with a user name and password.
    void SetLogin(const std::string& user, const std::string& password);
    // Connects (retrying until the bound) and subscribes to `filter`.
    bool Connect(int port, const std::string& filter = "#",
                 std::chrono::milliseconds bound = std::chrono::milliseconds(20000));
    bool Publish(const std::string& topic, const std::string& payload, bool retain = false,
                 int qos = 1);

    // Waits until done() holds (called under the probe's lock, after every
    // message); false after the bound.
    bool WaitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(20000));
    // Waits until the last message on topic has this payload.
    bool WaitForPayload(const std::string& topic, const std::string& payload,
                        std::chrono::milliseconds bound = std::chrono::milliseconds(20000));
    // Waits for a message on topic after the first `after` ones; returns it
    // (empty topic when none came).
    ProbeMessage WaitForNext(const std::string& topic, std::size_t after,
                             std::chrono::milliseconds bound = std::chrono::milliseconds(20000));

    // Under the lock, for done() callbacks and afterwards.
    std::string Last(const std::string& topic) const;
    std::size_t Count(const std::string& topic) const;
    std::vector<ProbeMessage> On(const std::string& topic) const;
    bool Connected() const { return m_connected; }
    std::mutex& Mutex() { return m_mutex; }

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);

    mosquitto* m_mosq = nullptr;
    std::string m_filter;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
    std::map<std::string, std::vector<ProbeMessage>> m_messages;
};
