// The central-control command table: the fixed byte codes a room controller
// sends to the device and the device's answers. Nothing here is sent by this
// program; the window and the command-line tool only show them.
#pragma once

#include <string>

struct CommandCode {
    const char* itemZh;
    const char* itemEn;
    const char* code;
    const char* returnCode;
    bool legend; // the return code has placeholders that the legend explains
};

inline constexpr int kCommandCodeCount = 3;
extern const CommandCode kCommandCodes[kCommandCodeCount];

// The legend of the state query's return code, in the language of g_bEnglish.
std::string CommandLegendText();
