// The HID device interface the USB link talks to: hidapi on a real machine,
// a simulated device in tests and demos.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HidDeviceInfo {
    std::string path;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t releaseNumber = 0;
};

class IHidDevice; // an opened device; see the USB link for its operations

class IHidBackend {
public:
    virtual ~IHidBackend() = default;
    // Present HID interfaces, in enumeration order.
    virtual std::vector<HidDeviceInfo> Enumerate() = 0;
    // Opens one; nullptr when it cannot be opened.
    virtual std::unique_ptr<IHidDevice> Open(const std::string& path) = 0;
};

// The hidapi backend (the real one).
std::unique_ptr<IHidBackend> MakeHidapiBackend();
