#include "BridgeTopics.h"

#include <nlohmann/json.hpp>

CBridgeTopics::CBridgeTopics(const std::string& prefix, const std::string& id)
    : m_id(id), m_base(prefix + "/" + id) {}

std::string CBridgeTopics::Discovery() const {
    return "homeassistant/select/kx507_" + m_id + "/config";
}

std::string CBridgeTopics::DiscoveryConfig(const std::string& version) const {
    nlohmann::ordered_json device = {
        {"identifiers", {"kx507_" + m_id}},
        {"name", "KX507 " + m_id},
        {"model", "KX507"},
    };
    if (!version.empty())
        device["sw_version"] = version;
    const nlohmann::ordered_json config = {
        {"name", "Path"},
        {"unique_id", "kx507_" + m_id},
        {"object_id", "kx507_" + m_id},
        {"icon", "mdi:video-switch"},
        {"options", {"A", "B"}},
        {"state_topic", State()},
        {"command_topic", Set()},
        {"availability_topic", Availability()},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"qos", 1},
        {"retain", false},
        {"device", device},
    };
    return config.dump();
}

int ParseSetPayload(const std::string& payload) {
    if (payload == "A")
        return 0;
    if (payload == "B")
        return 1;
    if (payload == "toggle")
        return SET_TOGGLE;
    return -1;
}

std::string PathPayload(int path) {
    return path != 0 ? "B" : "A";
}

std::string ErrorJson(const std::string& id, const BridgeError& error) {
    nlohmann::ordered_json json = {{"id", id}, {"error", error.kind}};
    if (!error.topic.empty())
        json["topic"] = error.topic;
    if (!error.topic.empty() || !error.payload.empty())
        json["payload"] = error.payload;
    if (!error.version.empty() || error.kind == "version")
        json["version"] = error.version;
    if (error.kind == "version")
        json["verdict"] = error.verdict;
    json["message"] = error.message;
    // Payloads are bytes from anyone: never let one break the report.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
