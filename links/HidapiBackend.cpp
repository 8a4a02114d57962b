// The real HID backend over hidapi. On this platform hidapi gives input
// reports without the report-id byte of an unnumbered report; the link works
// with the Windows form (id byte first), so reads put a 0 in front.
#include "links/FailureCause.h"
#include "links/HidDevice.h"
#include "links/UsbPort.h"
#include "platform/Event.h"
#include "platform/Trace.h"
#include "platform/WaitList.h"
#include "platform/Worker.h"

#include <hidapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Slice of a blocking read, so that closing the device never waits long.
constexpr int READ_SLICE_MS = 50;

const wchar_t* ErrorText(const wchar_t* text) {
    return text ? text : L"unknown error";
}

// hidapi's texts are wide; the causes are UTF-8.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) {
        const auto c = static_cast<std::uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class HidapiDevice final : public IHidDevice {
public:
    explicit HidapiDevice(hid_device* device) : m_device(device) {}

    ~HidapiDevice() override {
        // A read in progress ends within one slice; it is abandoned unsignalled.
        m_reader.Stop();
        hid_close(m_device);
    }

    bool Write(const std::uint8_t* report, std::size_t size, CEvent& done) override {
        // Only the link's worker writes, and never through the reading handle.
        // A report that went out in part did not go out.
        const int written = hid_write(m_device, report, size);
        if (written < 0 || static_cast<std::size_t>(written) != size) {
            const std::string cause = Narrow(ErrorText(hid_error(m_device)));
            Trace("HidapiBackend: write of %zu bytes failed (%d written): %s\n", size, written,
                  cause.c_str());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_cause = TransferCause(true, cause);
            return false;
        }
        done.Set();
        return true;
    }

    bool StartRead(CEvent& done) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = &done;
            if (!m_pending) {
                m_pending = true;
                m_finished = false;
            }
        }
        // Started on the first read, so a writing handle has no idle thread.
        if (!m_reader.Running() && !m_reader.Start([this] { ReaderLoop(); })) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pending = false;
            return false;
        }
        m_hReadRequest.Set();
        return true;
    }

    std::string LastCause() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_cause;
    }

    bool GetReadResult(std::uint8_t* report, std::size_t size, std::uint32_t& count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_finished || m_failed)
            return false;
        m_finished = false;
        std::memcpy(report, m_report, std::min<std::size_t>(size, m_length));
        count = static_cast<std::uint32_t>(m_length);
        return true;
    }

private:
    void ReaderLoop() {
        const WaitItem waits[] = {WaitItem::Of(m_reader.StopEvent()), WaitItem::Of(m_hReadRequest)};
        for (;;) {
            // Between reads the thread sleeps until the next one is asked for.
            if (WaitForAny(waits, 2, INFINITE_WAIT) != 1)
                return;
            m_hReadRequest.Reset();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (!m_pending)
                    continue; // asked again for the read just served
            }
            // hidapi gives no descriptor to wait on beside the stop event:
            // the read goes in slices, and the stop is looked at between them.
            std::uint8_t buffer[USB_REPORT_SIZE] = {};
            int n = 0;
            while (n == 0 && !m_reader.StopRequested())
                n = hid_read_timeout(m_device, buffer + 1, USB_REPORT_SIZE - 1, READ_SLICE_MS);
            if (m_reader.StopRequested())
                return; // a closed device abandons its read without signalling it
            // Taken before the lock: hid_error belongs to this handle's last call.
            const std::string cause =
                n < 0 ? Narrow(ErrorText(hid_error(m_device))) : std::string();
            std::lock_guard<std::mutex> lock(m_mutex);
            if (n < 0)
                m_cause = TransferCause(false, cause);
            m_pending = false;
            m_finished = true;
            m_failed = n < 0;
            m_length = n > 0 ? static_cast<std::size_t>(n) + 1 : 0;
            std::memcpy(m_report, buffer, sizeof m_report);
            m_done->Set();
        }
    }

    hid_device* m_device;
    CWorker m_reader;
    CEvent m_hReadRequest; // a read is wanted
    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    CEvent* m_done = nullptr;
    bool m_pending = false;
    bool m_finished = false;
    bool m_failed = false;
    std::string m_cause; // of the last failed read or write
    std::size_t m_length = 0;
    std::uint8_t m_report[USB_REPORT_SIZE] = {};
};

class HidapiBackend final : public IHidBackend {
public:
    HidapiBackend() : m_initialised(hid_init() == 0) {}
    ~HidapiBackend() override {
        if (m_initialised)
            hid_exit();
    }
    HidapiBackend(const HidapiBackend&) = delete;
    HidapiBackend& operator=(const HidapiBackend&) = delete;

    std::vector<HidDeviceInfo> Enumerate() override {
        std::vector<HidDeviceInfo> list;
        if (!m_initialised)
            return list;
        // Only this vendor's product can match; the link checks the release.
        hid_device_info* all = hid_enumerate(USB_VENDOR_ID, USB_PRODUCT_ID);
        for (const hid_device_info* d = all; d; d = d->next) {
            HidDeviceInfo info;
            info.path = d->path ? d->path : "";
            info.vendorId = d->vendor_id;
            info.productId = d->product_id;
            info.releaseNumber = d->release_number;
            list.push_back(std::move(info));
        }
        hid_free_enumeration(all);
        return list;
    }

    std::unique_ptr<IHidDevice> Open(const std::string& path) override {
        if (!m_initialised) {
            Trace("HidapiBackend: cannot open %s: hid_init failed\n", path.c_str());
            m_cause.Set(HidLibraryCause(path));
            return nullptr;
        }
        errno = 0;
        hid_device* device = hid_open_path(path.c_str());
        if (!device) {
            const int error = errno;
            Trace("HidapiBackend: cannot open %s: hid_open_path: %ls\n", path.c_str(),
                  ErrorText(hid_error(nullptr)));
            m_cause.Set(error != 0
                            ? DeviceCause(path, error)
                            : "cannot open " + path + ": " + Narrow(ErrorText(hid_error(nullptr))));
            return nullptr;
        }
        return std::make_unique<HidapiDevice>(device);
    }

    std::string LastOpenCause() const override { return m_cause.Get(); }

private:
    bool m_initialised;
    CLastCause m_cause;
};

} // namespace

std::unique_ptr<IHidBackend> MakeHidapiBackend() {
    return std::make_unique<HidapiBackend>();
}
