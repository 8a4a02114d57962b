// The bridge's broker connection on libmosquitto: its own network thread
// (reconnecting with back-off), events handed to the owner's thread through
// an inbox and a wake-up call. Publishing is safe from the owner's thread.
#pragma once

#include "bridge/BridgeOptions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

struct MqttEvent {
    enum class Kind {
        Connected,
        Refused,
        Disconnected,
        Message,
        LibraryError,
        Subscribed,    // topic; code: the granted QoS or the broker's refusal (>= 128)
        PublishFailed, // topic; code: libmosquitto's error or the broker's reason
        TakenOver,     // payload: a newer claim on the claim topic; the connection ended
    };
    Kind kind = Kind::Message;
    // Refused: the broker's reason code; Disconnected: libmosquitto's error
    // or the reason of the broker's DISCONNECT (>= 128).
    int code = 0;
    int sysErrno = 0; // with MOSQ_ERR_ERRNO: errno of the thread that saw it
    std::string topic;
    std::string payload; // LibraryError: the library's own text
    bool retained = false;
    std::string mark; // Message: the publishing bridge's mark, empty from anyone else
};

// The user property every message of a bridge carries (retained with it), so
// that its values are told from other clients' writes when they come back at
// a subscription.
inline constexpr const char* MQTT_MARK_PROPERTY = "kx507-bridge";

// What the bridge takes from the broker at most in one packet: commands and
// its own topics are a few bytes; anything bigger is dropped by the broker.
inline constexpr unsigned MQTT_MAX_INCOMING_PACKET = 4096;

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
    std::string mark; // carried by every message and the will, if not empty
    int keepAliveSeconds = 30;
    // How long the broker keeps the session (subscription and QoS 1 commands)
    // across a broker restart or a short outage.
    int sessionExpirySeconds = 60;
    unsigned reconnectMinSeconds = 1;
    unsigned reconnectMaxSeconds = 30;
    // How long Stop waits for the broker to acknowledge what was published
    // before it disconnects.
    std::chrono::milliseconds ackBound{5000};
    // The process's claim on its client id, see CMqttClient::Start; empty:
    // none. claimTopic is retained; a newer claim on it ends the connection.
    std::string claimTopic;
    std::string claim;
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
    //
    // With a claim, two processes of the same client id never fight over it:
    // the claim goes out retained first through a short connection of its
    // own (a client id the broker makes up), and only once the broker has
    // acknowledged it does the shared client id connect. A process that hears
    // a newer claim on its claim topic disconnects at once, from the network
    // thread, before it could reconnect and take the id back: a TakenOver
    // event, and the connection stays down for good.
    bool Start(const MqttSettings& settings, std::string& error);
    // Publishes `lastPayload` (when given) retained on the will topic, waits
    // for the broker to acknowledge every QoS 1 message still on its way
    // (within ackBound), then disconnects cleanly (the last will is not sent)
    // and ends the network thread.
    void Stop(const std::string& lastPayload = {});

    std::optional<MqttEvent> TakeEvent();
    // False when the broker is not connected (the message is dropped).
    bool Publish(const std::string& topic, const std::string& payload, bool retain, int qos = 1);
    // Subscription without our own messages coming back; the retain flag
    // stays as published, so a retained message delivered live still says so.
    // The broker's answer comes as a Subscribed event.
    bool Subscribe(const std::string& topic, int qos = 1);
    // Ends a subscription: the broker delivers nothing more for it, queued
    // messages of a kept session included.
    bool Unsubscribe(const std::string& topic);
    // Waits until the broker acknowledged every QoS 1 message published so
    // far, the connection is down, or the bound passed; true when all were.
    bool WaitForAcks(std::chrono::milliseconds bound);
    // Whether a message is a bridge's own earlier value: carries a mark not
    // newer than this process's (a newer one is another bridge's).
    bool IsOwnEarlier(const MqttEvent& event) const;

    // A reason or error code as text; sysErrno for MOSQ_ERR_ERRNO.
    static std::string ReasonText(int code, int sysErrno = 0);
    // Whether the broker gave the client id to a newer connection.
    static bool IsTakeOver(int code);
    // Checks that the TLS files can be read, before the library is handed
    // them (it names no file in its error).
    static bool CheckTlsFiles(const MqttSettings& settings, std::string& error);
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
    static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mqtt5__property*);
    static void OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);
    void NetworkLoop();
    // A clean-start connection that ends at once: clientId nullptr lets the
    // broker name it. With claim, it publishes the claim first and waits for
    // the acknowledgement. False when that did not happen within ackBound.
    static bool ShortConnection(const MqttSettings& settings, const char* clientId, bool claim);
    // Disconnects for good, from any thread.
    void Disconnect();
    // Ends the network thread's wait for the socket: a packet was queued.
    void WakeNetworkThread();
    void Push(MqttEvent event);
    void PushFailure(MqttEvent::Kind kind, int code, const std::string& topic);
    // The topic a message id was sent for, forgotten once answered.
    std::string TakeTopic(std::map<int, std::string>& table, int mid);

    std::function<void()> m_wake;
    mosquitto* m_mosq = nullptr;
    bool m_looping = false;
    std::thread m_thread; // the network thread, see NetworkLoop
    std::condition_variable m_stopWake;
    bool m_stopping = false; // under m_mutex
    std::atomic<bool> m_disconnecting{false};
    int m_wakeFd = -1;                    // eventfd, see WakeNetworkThread
    bool m_connectedSinceFailure = false; // under m_mutex
    std::chrono::milliseconds m_reconnectMin{1000};
    std::chrono::milliseconds m_reconnectMax{30000};
    std::mutex m_mutex;
    std::deque<MqttEvent> m_events;
    std::map<int, std::string> m_subscribing; // under m_mutex
    std::map<int, std::string> m_publishing;  // under m_mutex
    bool m_connected = false;                 // under m_mutex
    std::condition_variable m_acked;          // m_publishing or m_connected changed
    std::string m_willTopic;
    std::string m_mark;
    mqtt5__property* m_markProperty = nullptr; // set in Start, read-only afterwards
    std::chrono::milliseconds m_ackBound{5000};
    std::string m_claimTopic; // set before the network thread starts
    std::string m_claim;
};
