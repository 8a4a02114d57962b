// The topics of one switcher on the broker and the JSON payloads the bridge
// publishes: the Home Assistant discovery entry and the error reports.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// The bridge's own topics under PREFIX/ID/. One table serves the publishing
// and the check for other clients' writes, so a topic added here is never
// taken for a foreign one.
enum class OwnTopic { Owner, State, Role, Version, Attributes, Availability, Error };
struct OwnTopicRow {
    OwnTopic topic;
    const char* leaf;
    bool retained; // retained topics are put right when someone else writes them
};
inline constexpr OwnTopicRow kOwnTopics[] = {
    // Which bridge drives the switcher: a second bridge with the same id, on
    // this machine or another, is found by its newer claim.
    {OwnTopic::Owner, "owner", true},
    {OwnTopic::State, "state", true},
    {OwnTopic::Role, "role", true},
    {OwnTopic::Version, "version", true},
    {OwnTopic::Attributes, "attributes", true},
    {OwnTopic::Availability, "availability", true},
    // Reports of refused messages; never answered, so that two bridges on one
    // prefix cannot answer each other without end.
    {OwnTopic::Error, "error", false},
};
const OwnTopicRow& OwnTopicInfo(OwnTopic topic);

// Home Assistant's side of the discovery entries.
struct DiscoverySettings {
    std::string prefix = "homeassistant";
    // Availability topics every entity also depends on (the bridge's own,
    // when it carries many switchers).
    std::vector<std::string> extraAvailability;
    // The bridge's own device, which each switcher's device names as the one
    // it is reached through; empty: none.
    std::string bridgeDevice;
};

// One topic level Home Assistant takes in a discovery topic and an entity
// id: lower case, '_' for anything but letters and digits. Two switcher ids
// with one slug would be one entity there.
std::string HomeAssistantSlug(const std::string& text);

class CBridgeTopics {
public:
    CBridgeTopics(const std::string& prefix, const std::string& id);

    const std::string& Id() const { return m_id; }
    std::string Base() const { return m_base; } // PREFIX/ID
    std::string Own(OwnTopic topic) const;
    // The own topic a full topic names, or nullptr.
    const OwnTopicRow* FindOwn(const std::string& topic) const;
    std::string State() const { return Own(OwnTopic::State); }
    std::string Availability() const { return Own(OwnTopic::Availability); }
    std::string Error() const { return Own(OwnTopic::Error); }
    std::string Set() const { return m_base + "/set"; }
    std::string Subscription() const { return m_base + "/+"; } // set and foreign topics

    // Home Assistant names: PREFIX and ID as one word (kx507_room1), so two
    // installations on two prefixes do not take each other's entries.
    std::string UniqueId() const { return m_uniqueId; }
    // The switcher's device entry: PREFIX/device/UNIQUE/config.
    std::string Discovery(const DiscoverySettings& settings) const;
    // The select's entry of its own from before the device entries
    // (PREFIX/select/UNIQUE/config): handed over and withdrawn where found.
    std::string LegacyDiscovery(const DiscoverySettings& settings) const;
    // The retained device entry: the select and the diagnostic entities;
    // version may be empty (not known yet).
    std::string DiscoveryConfig(const DiscoverySettings& settings,
                                const std::string& version) const;

private:
    std::string m_id;
    std::string m_base;
    std::string m_uniqueId;
};

// What an entry of its own gets before the same entity comes in a device
// entry, so that Home Assistant keeps the entity (its id and settings).
inline constexpr const char* MIGRATE_DISCOVERY_PAYLOAD = "{\"migrate_discovery\":true}";

// The bridge as a device of Home Assistant: its id (PREFIX-bridge-NAME; the
// '-' keeps it apart from every switcher's), its entry's topic and the entry,
// whose one entity shows whether the bridge is connected.
std::string BridgeDeviceId(const std::string& prefix, const std::string& bridgeName);
std::string BridgeDiscovery(const DiscoverySettings& settings, const std::string& deviceId);
std::string BridgeDiscoveryConfig(const std::string& deviceId, const std::string& bridgeName,
                                  const std::string& availabilityTopic);

// PREFIX/bridge/NAME/availability: the availability of a bridge of many
// switchers, carried by its last will. One level deeper than any switcher's
// topics, so no switcher id can take it.
std::string BridgeAvailabilityTopic(const std::string& prefix, const std::string& bridgeId);
// PREFIX/bridge/NAME/owner: the bridge's claim on its name (see MakeClaim),
// retained; a newer one makes this bridge leave. BridgeOwnTopics covers both.
std::string BridgeClaimTopic(const std::string& prefix, const std::string& bridgeId);
std::string BridgeOwnTopics(const std::string& prefix, const std::string& bridgeId);

// A set payload: 0 A, 1 B, 2 toggle; -1 for anything else.
int ParseSetPayload(const std::string& payload);
inline constexpr int SET_TOGGLE = 2;
std::string PathPayload(int path); // "A" or "B"

// At most this much of a refused payload goes back in the error report.
inline constexpr std::size_t ERROR_ECHO_BYTES = 64;

// A bridge's claim on a switcher id: "HOST PID MILLISECONDS" (the start, in
// Unix time). Claims are ordered by their time, then their text; a claim
// that cannot be read is older than any.
std::string MakeClaim(const std::string& host, long pid, long long startMs);
bool IsNewerClaim(const std::string& claim, const std::string& than);
// This process's claim, made now.
std::string ClaimNow();

// One error report: kind names what was refused ("payload", "topic",
// "offline", "version", "slave"); topic and payload are those of the refused
// message, if any (the payload cut to ERROR_ECHO_BYTES); text is for people.
struct BridgeError {
    std::string kind;
    std::string message;
    std::string topic;
    std::string payload;
    std::string version; // version and slave reports
    int verdict = 0;     // version reports
    std::string command; // offline reports: the command that was not applied
};
std::string ErrorJson(const std::string& id, const BridgeError& error);

// The switcher's state beyond its path, for Home Assistant's attributes
// view and diagnostic entities.
struct SwitcherAttributes {
    std::string unavailable; // why it is unavailable; empty while online
    std::string version;
    std::string link;
    std::string lastError; // the latest fault of the link or the device; empty: none yet
    std::chrono::system_clock::time_point lastSeen{}; // its last answer; the epoch: never
};
std::string AttributesJson(const SwitcherAttributes& attributes);
// ISO 8601 with the offset, as Home Assistant's timestamps take it; empty for the epoch.
std::string TimestampText(std::chrono::system_clock::time_point when);
