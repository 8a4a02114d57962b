// The topics of one switcher on the broker and the JSON payloads the bridge
// publishes: the Home Assistant discovery entry and the error reports.
#pragma once

#include <string>

class CBridgeTopics {
public:
    CBridgeTopics(const std::string& prefix, const std::string& id);

    const std::string& Id() const { return m_id; }
    std::string Base() const { return m_base; } // PREFIX/ID
    std::string State() const { return m_base + "/state"; }
    std::string Role() const { return m_base + "/role"; }
    std::string Version() const { return m_base + "/version"; }
    std::string Availability() const { return m_base + "/availability"; }
    std::string Set() const { return m_base + "/set"; }
    std::string Error() const { return m_base + "/error"; }
    std::string Subscription() const { return m_base + "/+"; } // set and foreign topics
    std::string Discovery() const;                             // homeassistant/select/...

    // The retained discovery entry; version may be empty (not known yet).
    std::string DiscoveryConfig(const std::string& version) const;

private:
    std::string m_id;
    std::string m_base;
};

// A set payload: 0 A, 1 B, 2 toggle; -1 for anything else.
int ParseSetPayload(const std::string& payload);
inline constexpr int SET_TOGGLE = 2;
std::string PathPayload(int path); // "A" or "B"

// One error report: kind names what was refused ("payload", "topic",
// "offline", "version", "slave"); topic and payload are those of the refused
// message, if any; text is for people.
struct BridgeError {
    std::string kind;
    std::string message;
    std::string topic;
    std::string payload;
    std::string version; // version and slave reports
    int verdict = 0;     // version reports
};
std::string ErrorJson(const std::string& id, const BridgeError& error);
