#include "BridgeTopics.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

std::string HomeAssistantSlug(const std::string& text) {
    std::string slug;
    for (const char c : text) {
        const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        slug += word ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : '_';
    }
    return slug;
}

namespace {

// The length of the valid UTF-8 sequence at text[at], 0 when there is none.
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned min = 0;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    unsigned code = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < min || code > 0x10FFFF || surrogate ? 0 : length;
}

// A refused payload as it goes back: valid UTF-8 (a stray byte becomes '?'),
// at most ERROR_ECHO_BYTES of it, never a character cut in two.
std::string EchoText(const std::string& payload) {
    std::string echo;
    for (std::size_t at = 0; at < payload.size();) {
        const std::size_t length = Utf8Length(payload, at);
        const std::size_t taken = length == 0 ? 1 : length;
        if (echo.size() + taken > ERROR_ECHO_BYTES)
            break;
        if (length == 0)
            echo += '?';
        else
            echo.append(payload, at, length);
        at += taken;
    }
    return echo;
}

} // namespace

const OwnTopicRow& OwnTopicInfo(OwnTopic topic) {
    for (const OwnTopicRow& row : kOwnTopics)
        if (row.topic == topic)
            return row;
    return kOwnTopics[0]; // every enumerator has its row
}

CBridgeTopics::CBridgeTopics(const std::string& prefix, const std::string& id)
    : m_id(id), m_base(prefix + "/" + id),
      m_uniqueId(HomeAssistantSlug(prefix) + "_" + HomeAssistantSlug(id)) {}

std::string CBridgeTopics::Own(OwnTopic topic) const {
    return m_base + "/" + OwnTopicInfo(topic).leaf;
}

const OwnTopicRow* CBridgeTopics::FindOwn(const std::string& topic) const {
    if (topic.size() <= m_base.size() + 1 || topic.compare(0, m_base.size(), m_base) != 0 ||
        topic[m_base.size()] != '/')
        return nullptr;
    const std::string leaf = topic.substr(m_base.size() + 1);
    const auto row = std::find_if(std::begin(kOwnTopics), std::end(kOwnTopics),
                                  [&](const OwnTopicRow& r) { return leaf == r.leaf; });
    return row == std::end(kOwnTopics) ? nullptr : &*row;
}

std::string CBridgeTopics::Discovery(const DiscoverySettings& settings) const {
    return settings.prefix + "/device/" + m_uniqueId + "/config";
}

std::string CBridgeTopics::LegacyDiscovery(const DiscoverySettings& settings) const {
    return settings.prefix + "/select/" + m_uniqueId + "/config";
}

namespace {

nlohmann::ordered_json Origin() {
    return {{"name", "kx507-bridge"}, {"sw_version", KX507_BRIDGE_VERSION}};
}

nlohmann::ordered_json Connectivity(const std::string& name, const std::string& uniqueId,
                                    const std::string& topic) {
    return {{"p", "binary_sensor"},
            {"name", name},
            {"unique_id", uniqueId},
            {"device_class", "connectivity"},
            {"entity_category", "diagnostic"},
            {"state_topic", topic},
            {"payload_on", "online"},
            {"payload_off", "offline"}};
}

} // namespace

std::string CBridgeTopics::DiscoveryConfig(const DiscoverySettings& settings,
                                           const std::string& version) const {
    nlohmann::ordered_json device = {
        {"identifiers", {m_uniqueId}},
        {"name", "KX507 " + m_id},
        {"model", "KX507"},
    };
    if (!version.empty())
        device["sw_version"] = version;
    if (!settings.bridgeDevice.empty())
        device["via_device"] = settings.bridgeDevice;
    nlohmann::ordered_json bridgeOnly = nlohmann::ordered_json::array();
    for (const std::string& topic : settings.extraAvailability)
        bridgeOnly.push_back({{"topic", topic}});
    nlohmann::ordered_json availability = bridgeOnly;
    availability.push_back({{"topic", Availability()}});
    const nlohmann::ordered_json path = {
        {"p", "select"},
        {"name", "Path"},
        {"unique_id", m_uniqueId},
        {"default_entity_id", "select." + m_uniqueId},
        {"icon", "mdi:video-switch"},
        {"options", {"A", "B"}},
        {"state_topic", State()},
        {"command_topic", Set()},
        {"json_attributes_topic", Own(OwnTopic::Attributes)},
        {"availability", availability},
        {"availability_mode", "all"},
        {"payload_available", "online"},
        {"payload_not_available", "offline"},
        {"qos", 1},
        // Home Assistant's commands must not be retained: the bridge refuses those.
        {"retain", false},
    };
    // The diagnostics stay readable while the switcher is offline: they
    // depend on the bridge alone.
    auto diagnostic = [&](nlohmann::ordered_json entity) {
        if (!bridgeOnly.empty())
            entity["availability"] = bridgeOnly;
        return entity;
    };
    nlohmann::ordered_json link = Connectivity("Link", m_uniqueId + "_link", Availability());
    const nlohmann::ordered_json lastError = {
        {"p", "sensor"},
        {"name", "Last error"},
        {"unique_id", m_uniqueId + "_last_error"},
        {"icon", "mdi:alert-circle-outline"},
        {"entity_category", "diagnostic"},
        {"state_topic", Own(OwnTopic::Attributes)},
        {"value_template", "{{ value_json.last_error }}"},
    };
    const nlohmann::ordered_json lastSeen = {
        {"p", "sensor"},
        {"name", "Last seen"},
        {"unique_id", m_uniqueId + "_last_seen"},
        {"device_class", "timestamp"},
        {"entity_category", "diagnostic"},
        {"state_topic", Own(OwnTopic::Attributes)},
        // Never answered yet: unknown, not an empty timestamp.
        {"value_template", "{{ value_json.last_seen or None }}"},
    };
    const nlohmann::ordered_json config = {
        {"dev", device},
        {"o", Origin()},
        {"cmps",
         {{"path", path},
          {"link", diagnostic(link)},
          {"last_error", diagnostic(lastError)},
          {"last_seen", diagnostic(lastSeen)}}},
    };
    return config.dump();
}

std::string BridgeDeviceId(const std::string& prefix, const std::string& bridgeName) {
    return HomeAssistantSlug(prefix) + "-bridge-" + HomeAssistantSlug(bridgeName);
}

std::string BridgeDiscovery(const DiscoverySettings& settings, const std::string& deviceId) {
    return settings.prefix + "/device/" + deviceId + "/config";
}

std::string BridgeDiscoveryConfig(const std::string& deviceId, const std::string& bridgeName,
                                  const std::string& availabilityTopic) {
    const nlohmann::ordered_json config = {
        {"dev",
         {{"identifiers", {deviceId}},
          {"name", "KX507 bridge " + bridgeName},
          {"model", "kx507-bridge"},
          {"sw_version", KX507_BRIDGE_VERSION}}},
        {"o", Origin()},
        {"cmps", {{"status", Connectivity("Status", deviceId + "_status", availabilityTopic)}}},
    };
    return config.dump();
}

std::string MakeClaim(const std::string& host, long pid, long long startMs) {
    std::string word;
    for (const char c : host)
        word += c == ' ' ? '_' : c;
    return word + " " + std::to_string(pid) + " " + std::to_string(startMs);
}

namespace {

long long ClaimTime(const std::string& claim) {
    const std::size_t space = claim.rfind(' ');
    if (space == std::string::npos || space + 1 >= claim.size())
        return -1;
    long long ms = 0;
    for (std::size_t i = space + 1; i < claim.size(); ++i) {
        if (claim[i] < '0' || claim[i] > '9' || ms > 1'000'000'000'000'000LL)
            return -1;
        ms = ms * 10 + (claim[i] - '0');
    }
    return ms;
}

} // namespace

std::string ClaimNow() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return MakeClaim(host, static_cast<long>(getpid()),
                     std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool IsNewerClaim(const std::string& claim, const std::string& than) {
    const long long a = ClaimTime(claim);
    const long long b = ClaimTime(than);
    return a != b ? a > b : claim > than;
}

std::string BridgeAvailabilityTopic(const std::string& prefix, const std::string& bridgeId) {
    return prefix + "/bridge/" + bridgeId + "/availability";
}

std::string BridgeClaimTopic(const std::string& prefix, const std::string& bridgeId) {
    return prefix + "/bridge/" + bridgeId + "/owner";
}

std::string BridgeOwnTopics(const std::string& prefix, const std::string& bridgeId) {
    return prefix + "/bridge/" + bridgeId + "/+";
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
    if (!error.topic.empty() || !error.payload.empty()) {
        // Anyone may send megabytes; the report stays small.
        const std::string echo = EchoText(error.payload);
        json["payload"] = echo;
        if (echo != error.payload)
            json["payload_bytes"] = error.payload.size();
    }
    if (!error.command.empty())
        json["command"] = error.command;
    if (!error.version.empty() || error.kind == "version")
        json["version"] = error.version;
    if (error.kind == "version")
        json["verdict"] = error.verdict;
    json["message"] = error.message;
    // Device texts are bytes too: never let one break the report.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string AttributesJson(const SwitcherAttributes& a) {
    const nlohmann::ordered_json json = {{"unavailable", a.unavailable},
                                         {"version", a.version},
                                         {"link", a.link},
                                         {"last_error", a.lastError},
                                         {"last_seen", TimestampText(a.lastSeen)}};
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TimestampText(std::chrono::system_clock::time_point when) {
    if (when == std::chrono::system_clock::time_point{})
        return {};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
    return text;
}
