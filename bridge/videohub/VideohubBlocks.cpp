#include "VideohubBlocks.h"

#include <cstdint>
#include <cstdio>

std::string VideohubAck() {
    return "ACK\n\n";
}

std::string VideohubNak() {
    return "NAK\n\n";
}

std::string VideohubPreamble() {
    return std::string("PROTOCOL PREAMBLE:\nVersion: ") + kVideohubVersion + "\n\n";
}

std::string VideohubDeviceBlock(const VideohubDeviceInfo& info) {
    std::string text = "VIDEOHUB DEVICE:\nDevice present: ";
    text += info.present ? "true\n" : "false\n";
    // Absent, the device says nothing more of itself.
    if (info.present) {
        text += "Model name: " + info.modelName + "\n";
        text += "Friendly name: " + info.friendlyName + "\n";
        text += "Unique ID: " + info.uniqueId + "\n";
        text += "Video inputs: " + std::to_string(info.inputs) + "\n";
        text += "Video processing units: 0\n";
        text += "Video outputs: " + std::to_string(info.outputs) + "\n";
        text += "Video monitoring outputs: 0\n";
        text += "Serial ports: 0\n";
    }
    return text + "\n";
}

std::string VideohubItemsBlock(VideohubBlock block,
                               const std::vector<std::pair<int, std::string>>& items) {
    std::string text = std::string(VideohubHeader(block)) + ":\n";
    for (const auto& [index, value] : items)
        text += std::to_string(index) + " " + value + "\n";
    return text + "\n";
}

std::string VideohubEndPrelude() {
    return "END PRELUDE:\n\n";
}

std::string VideohubUniqueId(const std::string& bridgeId, const std::string& deviceId) {
    // FNV-1a over both names: stable across restarts and builds.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bridgeId + "/" + deviceId) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char text[13];
    std::snprintf(text, sizeof text, "%012llX",
                  static_cast<unsigned long long>(hash & 0xFFFFFFFFFFFFull));
    return text;
}
