// A simulated HID backend for the USB link: a list of devices, each with its
// path and identity and, optionally, a KxDevice behind it. Output reports feed
// the device's parser (the zero padding after a frame is skipped by it); its
// replies come back as input reports of 64 bytes, delivered to every open
// handle of the device, as a HID driver gives each handle its own copy. Reads
// complete from the backend's own thread.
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
    // Length of every later input report, report id included (65 normally).
    // The reply bytes are spread over reports of length-1 bytes (at most 64).
    void SetInputReportLength(const std::string& path, std::size_t length);
    // Opening fails (the device stays listed).
    void SetOpenFails(const std::string& path, bool fails);

    // Observations.
    int Opens(const std::string& path) const;                        // successful opens so far
    int OpenHandles(const std::string& path) const;                  // handles open now
    std::vector<Bytes> OutputReports(const std::string& path) const; // as written

    std::vector<HidDeviceInfo> Enumerate() override;
    std::unique_ptr<IHidDevice> Open(const std::string& path) override;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace kxsim
