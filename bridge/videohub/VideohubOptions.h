// A switcher's Videohub settings as the bridge's options carry them: where
// its server listens, its name and labels, whom it lets in.
#pragma once

#include "bridge/videohub/VideohubAddress.h"
#include "bridge/videohub/VideohubLabels.h"

#include <string>
#include <vector>

struct VideohubSettings {
    VideohubListen listen; // port 0: no server
    std::string name;      // the Friendly name; empty: the switcher's id
    VideohubLabelArray labels = {"A", "B", "C"};
    std::vector<VideohubNetwork> allow;
    std::string allowText; // as written, to compare
    bool allowGiven = false;

    bool operator==(const VideohubSettings& other) const {
        return listen.address == other.listen.address && listen.port == other.listen.port &&
               name == other.name && labels == other.labels && allowText == other.allowText &&
               allowGiven == other.allowGiven;
    }
};

// videohub, videohub-allow, name, input-a, input-b, output.
bool IsVideohubSetting(const std::string& name);
// False with why set when the value is not taken.
bool ApplyVideohubSetting(const std::string& name, const std::string& value,
                          VideohubSettings& settings, std::string& why);
