// The HID device interface the USB link talks to: hidapi on a real machine,
// a simulated device in tests and demos.
//
// The link's worker waits on events, so both directions complete by setting a
// CEvent, the way an overlapped read or write completes on Windows: a write
// completes before Write returns (the event is set at once), a read completes
// later, from the device's own thread, once an input report has arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CEvent;

struct HidDeviceInfo {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t releaseNumber = 0;
};

// Reports are in the Windows form in both directions: byte 0 the report id,
// then the report's data (65 bytes for this device).
class IHidDevice {
public:
    virtual ~IHidDevice() = default; // abandons a pending read without signalling it

    // Writes one output report. Returns true once it went out and then sets
    // `done`; false (done untouched) when the device refused it.
    virtual bool Write(const std::uint8_t* report, std::size_t size, CEvent& done) = 0;

    // Starts reading one input report and returns at once. `done` is set when
    // the read has finished, with a report or with a failure. A read started
    // while one is pending joins it. False when no read could be started.
    virtual bool StartRead(CEvent& done) = 0;

    // The result of the finished read; does not wait. Copies at most `size`
    // bytes of the report into `report` and gives its full length in `count`.
    // False when no read has finished since StartRead, or when it failed.
    virtual bool GetReadResult(std::uint8_t* report, std::size_t size, std::uint32_t& count) = 0;

    // Why the last failed write or read failed, in words; empty when unknown.
    virtual std::string LastCause() const { return {}; }
};

class IHidBackend {
public:
    virtual ~IHidBackend() = default;
    // Present HID interfaces, in enumeration order.
    virtual std::vector<HidDeviceInfo> Enumerate() = 0;
    // Opens one; nullptr when it cannot be opened.
    virtual std::unique_ptr<IHidDevice> Open(const std::string& path) = 0;
    // Why the last failed Open failed, in words; empty when unknown.
    virtual std::string LastOpenCause() const { return {}; }
};

// The hidapi backend (the real one).
std::unique_ptr<IHidBackend> MakeHidapiBackend();
