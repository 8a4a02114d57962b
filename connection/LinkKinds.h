// The link kinds as the programs on the connection control name them: one
// enum for the tool's and the bridge's options, whose values are the link
// codes of the frames (LINK_SERIAL, LINK_USB, LINK_NET).
#pragma once

#include "protocol/FrameBuffers.h"

enum class LinkType : int {
    None = LINK_NONE,
    Serial = LINK_SERIAL,
    Usb = LINK_USB,
    Net = LINK_NET,
};

constexpr int LinkKindOf(LinkType type) {
    return static_cast<int>(type);
}
