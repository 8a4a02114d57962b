// A simulated HID backend for the USB link: a list of devices, each with its
// path and identity and, optionally, a KxDevice behind it. Reads complete from
// the backend's own thread. It does what the kernel (usbhid, hidraw) and
// hidapi do with an unnumbered 64-byte report:
// - an output report of 65 bytes whose first byte is the id 0 reaches the
//   device as 64 bytes (the id is stripped); a report that starts with any
//   other byte reaches it whole. The device's parser skips the zero padding.
// - the device's replies go out as input reports of 64 bytes without an id
//   byte; every open handle gets its own copy, with the link's id byte 0 in
//   front (65 bytes), as the hidapi backend hands it over.
// - an input report shorter than the descriptor's length never arrives.
//
// The device's faults: chunkSize below 64 puts each piece in a report of its
// own, zero-padded as a HID report must be (the receiver then takes the zeros
// for frame bytes: a device fault, not a split); chunkDelayMs delays each
// report after the first; after closeAfterReplies replies the device leaves
// the bus as Unplug does. A frame observer set on the KxDevice runs inside a
// write, with this backend's lock held: it must not call back into it.
#pragma once

#include "links/HidDevice.h"
#include "sim/KxDevice.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kxsim {

class SimHidBackend final : public IHidBackend {
public:
    SimHidBackend();
    ~SimHidBackend() override; // handles still open fail their I/O afterwards
    SimHidBackend(const SimHidBackend&) = delete;
    SimHidBackend& operator=(const SimHidBackend&) = delete;

    // Appends a present device (enumeration order is the order of adding).
    // Added again on the path of an unplugged one, it is plugged back in: the
    // path then names the new device (handles of the old one keep failing).
    // device may be null: a HID interface that takes reports and never
    // answers. Not owned; must outlive the backend's use.
    void AddDevice(const HidDeviceInfo& info, KxDevice* device = nullptr);
    // Gone from the enumeration; open handles: writes fail, a read fails once
    // the reports already received are taken.
    void Unplug(const std::string& path);
    // A device whose descriptor declares input reports of length-1 bytes, as
    // the link then reads them: length, report id included (65 normally). The
    // reply bytes are spread over reports of length-1 bytes (at most 64).
    void SetInputReportLength(const std::string& path, std::size_t length);
    // The device sends its input reports with this many bytes (0: the
    // descriptor's length). Shorter ones are dropped on their way.
    void SetSentReportLength(const std::string& path, std::size_t length);
    // Opening fails (the device stays listed).
    void SetOpenFails(const std::string& path, bool fails);

    // Observations.
    int Opens(const std::string& path) const;                         // successful opens so far
    int OpenHandles(const std::string& path) const;                   // handles open now
    std::vector<Bytes> OutputReports(const std::string& path) const;  // as written
    std::vector<Bytes> DeviceReceived(const std::string& path) const; // as the device got them
    int DroppedReports(const std::string& path) const; // input reports that never arrived

    std::vector<HidDeviceInfo> Enumerate() override;
    std::unique_ptr<IHidDevice> Open(const std::string& path) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kxsim
