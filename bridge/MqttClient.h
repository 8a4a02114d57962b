// The bridge's broker connection on libmosquitto: its own network thread
// (reconnecting with back-off), events handed to the owner's thread through
// an inbox and a wake-up call. Publishing is safe from the owner's thread.
#pragma once

#include "bridge/BridgeOptions.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

struct MqttEvent {
    enum class Kind { Connected, Refused, Disconnected, Message, LibraryError };
    Kind kind = Kind::Message;
    int code = 0; // Refused: the broker's reason code; Disconnected: libmosquitto's
    std::string topic;
    std::string payload; // LibraryError: the library's own text
    bool retained = false;
};

struct MqttSettings {
    BrokerAddress broker;
    std::string clientId;
    std::string user;
    std::string password;
    std::string caFile; // mqtts: empty uses the system's CA folder
    std::string certFile;
    std::string keyFile;
    std::string willTopic; // retained, QoS 1
    std::string willPayload;
    int keepAliveSeconds = 30;
    // How long the broker keeps the session (subscription and QoS 1 commands)
    // across a broker restart or a short outage.
    int sessionExpirySeconds = 60;
    unsigned reconnectMinSeconds = 1;
    unsigned reconnectMaxSeconds = 30;
};

// Releases what the MQTT library holds for the process; call once at the end,
// after every client is gone.
void MqttLibraryCleanup();

class CMqttClient {
public:
    // wake: called on the network thread after an event was queued.
    explicit CMqttClient(std::function<void()> wake);
    ~CMqttClient(); // stops
    CMqttClient(const CMqttClient&) = delete;
    CMqttClient& operator=(const CMqttClient&) = delete;

    // Starts connecting; a broker that is not there yet is retried. False with
    // error set when the connection cannot be set up at all.
    bool Start(const MqttSettings& settings, std::string& error);
    // Publishes `lastPayload` (when given) retained on the will topic ahead of
    // a clean disconnect, and ends the network thread.
    void Stop(const std::string& lastPayload = {});

    std::optional<MqttEvent> TakeEvent();
    // False when the broker is not connected (the message is dropped).
    bool Publish(const std::string& topic, const std::string& payload, bool retain, int qos = 1);
    // Subscription without our own messages coming back.
    bool Subscribe(const std::string& topic, int qos = 1);

    // A reason or error code as text.
    static std::string ReasonText(int code);
    // Whether a connection failed in TLS (certificate not trusted, handshake).
    static bool IsTlsFailure(int code);
    // Whether a library error text reports a failed TLS handshake.
    static bool IsTlsFailureText(const std::string& text);
    // Whether a CONNACK reason code means bad credentials or no permission.
    static bool IsLoginRefusal(int code);

private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
    static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                          const mqtt5__property*);
    static void OnLog(mosquitto*, void* self, int level, const char* text);
    void Push(MqttEvent event);

    std::function<void()> m_wake;
    mosquitto* m_mosq = nullptr;
    bool m_looping = false;
    std::mutex m_mutex;
    std::deque<MqttEvent> m_events;
    std::string m_willTopic;
};
