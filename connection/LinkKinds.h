// The link kinds, one row each: what the window, kx507ctl, the bridge, the
// trace lines and the operator's messages call a link and how it is chosen.
// Everything that names or picks a link asks this table, so that another kind
// is one more row and its link class (docs/link-kinds.md).
#pragma once

#include "protocol/FrameBuffers.h"

#include <memory>
#include <span>
#include <string>
#include <string_view>

// The values are the link codes of the frames.
enum class LinkType : int {
    None = LINK_NONE,
    Serial = LINK_SERIAL,
    Usb = LINK_USB,
    Net = LINK_NET,
};

constexpr int LinkKindOf(LinkType type) {
    return static_cast<int>(type);
}

// What a link's option takes after its name.
enum class LinkTarget {
    None,     // nothing: a plain switch ("--usb"; "usb = true" in a config file)
    PortName, // a serial port: a name under /dev or a path there
    Address,  // the device's dotted IPv4 address
};

class CSession;
class IHidBackend;
class ILink;
struct LinkTimings; // connection/LinkController.h

// What a link is made from: the device's session, the links' times and the
// USB backend (the real one or a simulated one).
struct LinkSettings {
    CSession& session;
    const LinkTimings& timings;
    IHidBackend& hid;
};

struct LinkKindRow {
    LinkType type;
    // The option of kx507ctl and of the bridge (its config key too), and the
    // link's name in trace lines.
    const char* name;
    LinkTarget target;
    const char* targetName; // the option's value in usage texts; "" when it takes none
    const char* logName;    // in the bridge's log, followed by the target when there is one
    // The box shown when the link cannot be opened.
    const char* openErrorZh;
    const char* openErrorEn;
    // How it opens: makes the kind's link object, which then opens to the
    // option's target (ILink::OpenTarget).
    std::unique_ptr<ILink> (*make)(const LinkSettings& settings);
};

// Every kind, in the order of their link codes.
std::span<const LinkKindRow> LinkKinds();

// The row of a link code or of an option name; nullptr for none.
const LinkKindRow* FindLinkKind(int kind);
const LinkKindRow* FindLinkKind(std::string_view name);

// The option name of a link code; "link N" for a code that names no kind.
std::string LinkKindName(int kind);

// Whether the link would take `target` at all (a port name that names a
// device under /dev, a dotted IPv4 address); nothing is opened.
bool IsLinkTargetValid(const LinkKindRow& row, const std::string& target);
// Why the link would not take `target`, in the link's own words; empty when
// it would.
std::string LinkTargetCause(const LinkKindRow& row, const std::string& target);
