// The device side of the Videohub text protocol: the blocks a server sends,
// from what it knows of one router. Pure text, no sockets.
#pragma once

#include "bridge/videohub/VideohubParser.h"

#include <string>
#include <vector>

inline constexpr const char* kVideohubVersion = "2.3";

struct VideohubDeviceInfo {
    bool present = false;
    std::string modelName;
    std::string friendlyName;
    std::string uniqueId;
    int inputs = 2;
    int outputs = 1;
};

// What a client sees of a lock: U free, O its own, L another client's.
enum class VideohubLockView : char { Unlocked = 'U', Own = 'O', Other = 'L' };

std::string VideohubAck();
std::string VideohubNak();
std::string VideohubPreamble();
std::string VideohubDeviceBlock(const VideohubDeviceInfo& info);
// INPUT LABELS / OUTPUT LABELS / VIDEO OUTPUT ROUTING / VIDEO OUTPUT LOCKS
// with the given lines "INDEX VALUE".
std::string VideohubItemsBlock(VideohubBlock block,
                               const std::vector<std::pair<int, std::string>>& items);
std::string VideohubEndPrelude();

// 12 hex digits that name the switcher for Videohub clients, the same at
// every start of the same bridge.
std::string VideohubUniqueId(const std::string& bridgeId, const std::string& deviceId);
