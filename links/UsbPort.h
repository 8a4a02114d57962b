// USB HID link (LinkKind 2): 65-byte reports with report id 0 to the device
// with vendor 0x0483, product 0x5750, version 0x0200.
#pragma once

#include "links/HidDevice.h"
#include "platform/Win32Types.h"

#include <atomic>

extern std::atomic<int> g_bUsbOpen;

struct UsbTimings {
    int waitTimeoutMs = 5000;   // worker's wait
    int passPauseMs = 100;      // end of every pass, lock held
    int eventResetPauseMs = 50; // after each event reset in Open and Close
    int retryLimit = 2;         // Retry above this gives the link up
    UsbTimings Scaled(double factor) const;
};

inline constexpr std::uint16_t USB_VENDOR_ID = 0x0483;
inline constexpr std::uint16_t USB_PRODUCT_ID = 0x5750;
inline constexpr std::uint16_t USB_VERSION = 0x0200;

class CUsbPort {
public:
    // The backend is not owned and must outlive the port.
    explicit CUsbPort(IHidBackend& backend, const UsbTimings& timings = UsbTimings{});
    virtual ~CUsbPort();
    CUsbPort(const CUsbPort&) = delete;
    CUsbPort& operator=(const CUsbPort&) = delete;

    BOOL Open();
    BOOL StartThread(); // always TRUE
    BOOL Close();       // always TRUE
    std::string DevicePath() const; // m_strDevicePath

private:
    struct Impl;
    Impl* m_impl;
};
