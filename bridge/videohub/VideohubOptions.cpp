#include "VideohubOptions.h"

namespace {

// What a label line of the protocol can carry: no control bytes but tabs.
bool IsLabelText(const std::string& text) {
    if (text.empty() || text.size() > 255)
        return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

} // namespace

bool IsVideohubSetting(const std::string& name) {
    return name == "videohub" || name == "videohub-allow" || name == "name" ||
           VideohubLabelSlot(name) >= 0;
}

bool ApplyVideohubSetting(const std::string& name, const std::string& value,
                          VideohubSettings& settings, std::string& why) {
    if (name == "videohub")
        return ParseVideohubListen(value, settings.listen, why);
    if (name == "videohub-allow") {
        if (!ParseVideohubAllow(value, settings.allow, why))
            return false;
        settings.allowText = value;
        settings.allowGiven = true;
        return true;
    }
    if (!IsLabelText(value)) {
        why = "1 to 255 characters without control characters, not '" + value + "'";
        return false;
    }
    if (name == "name")
        settings.name = value;
    else
        settings.labels[static_cast<std::size_t>(VideohubLabelSlot(name))] = value;
    return true;
}
