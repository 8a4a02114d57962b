/*
 * Builds the test rig around one simulated device. The constructor registers a frame observer and
 * plugs in a first HID device. Start brings up the TCP server and then the pseudo-terminal, and
 * stops TCP again if the second one fails. Stop, which the destructor also runs, stops both.
 * ConnectClick passes a link kind to the controller's connect call for that link; any kind other
 * than serial or USB goes to the network link. The observer stamps, per command code, when the
 * device last took a request or sent a reply, and LastRequestAt/LastReplyAt read those stamps
 * back.
 */
#include "LinkRig.h"

#include "links/UsbPort.h"
#include "protocol/FrameBuffers.h"

const char* LinkName(int kind) {
    switch (kind) {
    case LINK_SERIAL:
        return "serial";
    case LINK_USB:
        return "usb";
    case LINK_NET:
        return "net";
    default:
        return "none";
    }
}

CLinkRig::CLinkRig(std::string netAddress) : m_netAddress(std::move(netAddress)) {
    m_device.SetFrameObserver(
        [this](bool incoming, const kxsim::Bytes& frame) { Observe(incoming, frame); });
    ReplugHid();
}

CLinkRig::~CLinkRig() {
    Stop();
}

bool CLinkRig::Start(std::string& error, int netPort) {
    if (!m_tcp.Start(m_netAddress, netPort)) {
        error = "tcp: " + m_tcp.Error();
        return false;
    }
    if (!m_pty.Start()) {
        error = "pty: " + m_pty.Error();
        m_tcp.Stop();
        return false;
    }
    return true;
}

void CLinkRig::Stop() {
    m_tcp.Stop();
    m_pty.Stop();
}

LinkTimings CLinkRig::Timings(const LinkTimings& base) const {
    LinkTimings t = base;
    t.net.port = m_tcp.Port();
    return t;
}

void CLinkRig::ConnectClick(CLinkController& controller, int kind) const {
    switch (kind) {
    case LINK_SERIAL:
        controller.OnSerialConnect(m_pty.SlavePath());
        break;
    case LINK_USB:
        controller.OnUsbConnect();
        break;
    default:
        controller.OnNetConnect(m_netAddress);
        break;
    }
}

void CLinkRig::ReplugHid() {
    HidDeviceInfo info;
    // Pre-increment, so the first plug gets suffix 1 and each replug gets a path not used before.
    info.path = "sim-hid-kx507-" + std::to_string(++m_hidPlugs);
    info.vendorId = USB_VENDOR_ID;
    info.productId = USB_PRODUCT_ID;
    info.releaseNumber = USB_VERSION;
    m_hid.AddDevice(info, &m_device);
    m_hidPath = info.path;
}

void CLinkRig::EnsureHidPresent() {
    if (m_hid.Enumerate().empty())
        ReplugHid();
}

void CLinkRig::Observe(bool incoming, const kxsim::Bytes& frame) {
    // A frame too short to hold the command byte has no code to file it under, so it is not
    // stamped.
    if (frame.size() <= kxsim::kOffCmd)
        return;
    // Stored as a raw tick count so it fits the atomic; a count of 0 reads back as the epoch,
    // meaning never.
    const long long now = Clock::now().time_since_epoch().count();
    (incoming ? m_requestAt : m_replyAt)[frame[kxsim::kOffCmd]].store(now);
}

CLinkRig::Clock::time_point CLinkRig::LastReplyAt(std::uint8_t code) const {
    return Clock::time_point(Clock::duration(m_replyAt[code].load()));
}

CLinkRig::Clock::time_point CLinkRig::LastRequestAt(std::uint8_t code) const {
    return Clock::time_point(Clock::duration(m_requestAt[code].load()));
}
