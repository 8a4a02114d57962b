#include "LinkKinds.h"

#include "connection/LinkController.h"
#include "links/NetPort.h"
#include "links/SerialPort.h"
#include "links/UsbPort.h"

namespace {

std::unique_ptr<ILink> MakeSerial(const LinkSettings& s) {
    return std::make_unique<CSerialPort>(s.session, s.timings.serial);
}
std::unique_ptr<ILink> MakeUsb(const LinkSettings& s) {
    return std::make_unique<CUsbPort>(s.session, s.hid, s.timings.usb);
}
std::unique_ptr<ILink> MakeNet(const LinkSettings& s) {
    return std::make_unique<CNetPort>(s.session, s.timings.net);
}

constexpr LinkKindRow kLinkKinds[] = {
    {LinkType::Serial, "serial", LinkTarget::PortName, "NAME", "serial", "不能打开串口",
     "Unable to Open COM-Port", MakeSerial},
    {LinkType::Usb, "usb", LinkTarget::None, "", "USB", "不能打开USB", "Unable to Open USB",
     MakeUsb},
    // The window's button says WIFI: the device's network module is one.
    {LinkType::Net, "net", LinkTarget::Address, "ADDRESS", "network", "不能打开WIFI网络",
     "Unable to Open WIFI", MakeNet},
};

} // namespace

std::span<const LinkKindRow> LinkKinds() {
    return kLinkKinds;
}

const LinkKindRow* FindLinkKind(int kind) {
    for (const LinkKindRow& row : kLinkKinds) {
        if (LinkKindOf(row.type) == kind)
            return &row;
    }
    return nullptr;
}

const LinkKindRow* FindLinkKind(std::string_view name) {
    for (const LinkKindRow& row : kLinkKinds) {
        if (name == row.name)
            return &row;
    }
    return nullptr;
}

std::string LinkKindName(int kind) {
    const LinkKindRow* row = FindLinkKind(kind);
    return row != nullptr ? row->name : "link " + std::to_string(kind);
}

bool IsLinkTargetValid(const LinkKindRow& row, const std::string& target) {
    return LinkTargetCause(row, target).empty();
}

std::string LinkTargetCause(const LinkKindRow& row, const std::string& target) {
    switch (row.target) {
    case LinkTarget::PortName:
        return PortNameCause(target, SerialDevicePath(target));
    case LinkTarget::Address:
        return AddressCause(target);
    case LinkTarget::None:
        break;
    }
    return {};
}
