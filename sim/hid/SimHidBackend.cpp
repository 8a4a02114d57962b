/*
 * Simulates HID devices in memory. Each Device entry holds an identity, an optional KxDevice,
 * fault settings and logs, and each open SimHidDevice registers its own Handle with its Device.
 * Write passes the bytes, minus a leading id 0, to the KxDevice; Deliver cuts the replies into
 * reports stamped with due times and queues a copy on every handle. StartRead marks the handle
 * pending and wakes the service thread. The thread completes a read once its first report is due,
 * or fails it once the device is unplugged and the queue is empty, by setting the caller's CEvent;
 * GetReadResult then copies the report out. All state lives in one mutex-guarded State.
 */
#include "SimHidBackend.h"

#include "platform/Event.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace kxsim {

namespace {

using Clock = std::chrono::steady_clock;

// 65 is the id byte plus MAX_REPORT_DATA data bytes.
constexpr std::size_t REPORT_SIZE = 65;
constexpr std::size_t MAX_REPORT_DATA = 64;
// Reports a handle keeps unread; the oldest goes first, as in a HID driver's
// ring, so a handle that never reads cannot grow without bound.
constexpr std::size_t QUEUE_LIMIT = 64;

// The service thread does not complete a read with this report before due.
struct Report {
    Clock::time_point due;
    Bytes bytes;
};

struct Device;

// pending means a read was started and not yet completed. finished means it completed and
// GetReadResult has not taken it. done is the event of the latest StartRead, and report holds the
// completed bytes.
struct Handle {
    Device* device = nullptr;
    std::deque<Report> queue;
    bool pending = false;
    bool finished = false;
    bool failed = false;
    CEvent* done = nullptr;
    Bytes report;
};

// outputReports logs writes exactly as given; received logs them after the id byte is stripped.
// handles lists every open handle so Deliver and Serve can reach it.
struct Device {
    HidDeviceInfo info;
    KxDevice* kx = nullptr;
    bool present = true;
    bool openFails = false;
    std::size_t reportLength = REPORT_SIZE;
    std::size_t sentLength = 0; // 0: reportLength - 1
    int opens = 0;
    int dropped = 0;
    std::vector<Bytes> outputReports;
    std::vector<Bytes> received;
    std::vector<Handle*> handles;
};

} // namespace

struct SimHidBackend::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    // Handles hold Device*, and a std::list never moves its elements when more are appended.
    std::list<Device> devices; // stable addresses for the handles
    std::thread service;

    // The newest device on the path: one plugged in again after Unplug is
    // added anew, while handles of the old one stay on their unplugged entry.
    Device* Find(const std::string& path) {
        for (auto it = devices.rbegin(); it != devices.rend(); ++it)
            if (it->info.path == path)
                return &*it;
        return nullptr;
    }

    // A successful completion needs a non-empty queue; Serve checks this before calling. The event
    // is set with the mutex held.
    static void Complete(Handle& h, bool failed) {
        h.pending = false;
        h.finished = true;
        h.failed = failed;
        if (!failed) {
            h.report = std::move(h.queue.front().bytes);
            h.queue.pop_front();
        }
        h.done->Set();
    }

    // Completes every read that can complete; returns when the next queued
    // report falls due (max when none waits).
    Clock::time_point Serve() {
        // Example: if the earliest report waiting on a pending handle is due in 30 ms, next is now
        // + 30 ms, and ServiceLoop sleeps until then.
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (Device& d : devices) {
            for (Handle* h : d.handles) {
                if (!h->pending)
                    continue;
                if (!h->queue.empty()) {
                    if (h->queue.front().due <= now)
                        Complete(*h, false);
                    else
                        next = std::min(next, h->queue.front().due);
                } else if (!d.present) {
                    // Fails only on an empty queue, so reports queued before Unplug are still read
                    // first.
                    Complete(*h, true);
                }
            }
        }
        return next;
    }

    // The mutex is held except while waiting. The wait ends on a notify from Write, StartRead,
    // Unplug or the destructor, or at the next due time. A spurious wakeup only runs Serve once
    // more.
    void ServiceLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!quit) {
            const auto next = Serve();
            if (next == Clock::time_point::max())
                wake.wait(lock);
            else
                wake.wait_until(lock, next);
        }
    }

    // The device's replies as input reports, queued on every open handle.
    void Deliver(Device& d, const std::vector<Bytes>& replies) {
        const Faults faults = d.kx->GetFaults();
        // per is the number of data bytes in each report. Example: reportLength 65 gives 64, and
        // chunkSize 8 brings it down to 8. reportLength 0 or 1 gives 0.
        std::size_t per = std::min(MAX_REPORT_DATA, d.reportLength > 0 ? d.reportLength - 1 : 0);
        if (faults.chunkSize > 0)
            per = std::min(per, static_cast<std::size_t>(faults.chunkSize));
        if (per == 0)
            return; // a report with no room for data carries nothing
        // Shorter than the descriptor says: the host's HID driver drops it.
        const bool dropped = d.sentLength != 0 && d.sentLength < d.reportLength - 1;
        auto due = Clock::now();
        bool first = true;
        for (const Bytes& reply : replies) {
            for (std::size_t pos = 0; pos < reply.size(); pos += per) {
                // The first report is due now and each later one chunkDelayMs after the previous,
                // across reply boundaries. Example: chunk 8 with delay 10 turns a 20-byte reply
                // into reports at 0, 10 and 20 ms.
                if (!first)
                    due += std::chrono::milliseconds(faults.chunkDelayMs);
                first = false;
                if (dropped) {
                    ++d.dropped;
                    continue;
                }
                // Zero-filled, so byte 0 is the id 0 and every byte after the n copied stays 0.
                Bytes report(d.reportLength, 0);
                const std::size_t n = std::min(per, reply.size() - pos);
                std::memcpy(report.data() + 1, reply.data() + pos, n);
                for (Handle* h : d.handles) {
                    // Once a handle holds QUEUE_LIMIT reports, the oldest one is discarded to make
                    // room.
                    if (h->queue.size() >= QUEUE_LIMIT)
                        h->queue.pop_front();
                    h->queue.push_back(Report{due, report});
                }
            }
            // A device told to drop its link after N replies leaves the bus.
            if (d.kx->ShouldCloseAfterReply())
                d.present = false;
        }
    }
};

namespace {

class SimHidDevice final : public IHidDevice {
public:
    // Open constructs this with the mutex held, so the handle is registered under the lock.
    SimHidDevice(std::shared_ptr<SimHidBackend::State> state, Device* device)
        : m_state(std::move(state)) {
        m_handle.device = device;
        device->handles.push_back(&m_handle);
    }

    // Removing the handle from its Device keeps Serve and Deliver from touching it after it is
    // destroyed. The Device entry itself stays in the list.
    ~SimHidDevice() override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto& handles = m_handle.device->handles;
        handles.erase(std::remove(handles.begin(), handles.end(), &m_handle), handles.end());
    }

    bool Write(const std::uint8_t* report, std::size_t size, CEvent& done) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        Device& d = *m_handle.device;
        // Refusing size 0 keeps the read of report[0] below within bounds.
        if (m_state->quit || !d.present || size == 0)
            return false;
        d.outputReports.emplace_back(report, report + size);
        // usbhid strips the id 0 of an unnumbered report and sends the rest.
        const std::size_t skip = report[0] == 0 ? 1 : 0;
        d.received.emplace_back(report + skip, report + size);
        if (d.kx) {
            // Feed runs with the backend's mutex held.
            const std::vector<Bytes> replies = d.kx->Feed(report + skip, size - skip);
            if (!replies.empty()) {
                m_state->Deliver(d, replies);
                m_state->wake.notify_all();
            }
        }
        // The write finishes synchronously; its event is set before the call returns.
        done.Set();
        return true;
    }

    // A second StartRead while a read is still pending only replaces the event; it does not
    // restart the read.
    bool StartRead(CEvent& done) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->quit)
            return false; // no service thread left to complete it
        m_handle.done = &done;
        if (!m_handle.pending) {
            m_handle.pending = true;
            m_handle.finished = false;
        }
        m_state->wake.notify_all();
        return true;
    }

    // Returns false while the read is pending or after it failed. count is the full report size
    // even when size is smaller and the copy is cut short. Clearing finished lets each result be
    // taken only once.
    bool GetReadResult(std::uint8_t* report, std::size_t size, std::uint32_t& count) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!m_handle.finished || m_handle.failed)
            return false;
        m_handle.finished = false;
        std::memcpy(report, m_handle.report.data(), std::min(size, m_handle.report.size()));
        count = static_cast<std::uint32_t>(m_handle.report.size());
        return true;
    }

private:
    std::shared_ptr<SimHidBackend::State> m_state;
    Handle m_handle; // guarded by m_state->mutex
};

} // namespace

SimHidBackend::SimHidBackend() : m_state(std::make_shared<State>()) {
    // The thread gets the raw State pointer; the destructor joins the thread before m_state can be
    // released.
    m_state->service = std::thread([state = m_state.get()] { state->ServiceLoop(); });
}

SimHidBackend::~SimHidBackend() {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Setting quit under the mutex keeps ServiceLoop from missing it between its check and its
        // wait.
        m_state->quit = true;
    }
    m_state->wake.notify_all();
    m_state->service.join();
}

void SimHidBackend::AddDevice(const HidDeviceInfo& info, KxDevice* device) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Always appends, even on a path already listed; Find then returns this newest entry.
    Device d;
    d.info = info;
    d.kx = device;
    m_state->devices.push_back(std::move(d));
}

// Waking the thread makes pending reads on an empty queue fail at once.
void SimHidBackend::Unplug(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (Device* d = m_state->Find(path))
        d->present = false;
    m_state->wake.notify_all();
}

void SimHidBackend::SetInputReportLength(const std::string& path, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (Device* d = m_state->Find(path))
        d->reportLength = length;
}

void SimHidBackend::SetOpenFails(const std::string& path, bool fails) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (Device* d = m_state->Find(path))
        d->openFails = fails;
}

void SimHidBackend::SetSentReportLength(const std::string& path, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (Device* d = m_state->Find(path))
        d->sentLength = length;
}

std::vector<Bytes> SimHidBackend::DeviceReceived(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const Device* d = m_state->Find(path);
    return d ? d->received : std::vector<Bytes>{};
}

int SimHidBackend::DroppedReports(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const Device* d = m_state->Find(path);
    return d ? d->dropped : 0;
}

int SimHidBackend::Opens(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const Device* d = m_state->Find(path);
    return d ? d->opens : 0;
}

int SimHidBackend::OpenHandles(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const Device* d = m_state->Find(path);
    return d ? static_cast<int>(d->handles.size()) : 0;
}

std::vector<Bytes> SimHidBackend::OutputReports(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const Device* d = m_state->Find(path);
    return d ? d->outputReports : std::vector<Bytes>{};
}

// Lists the present entries in the order they were added. An unplugged entry is left out even when
// its path has been reused.
std::vector<HidDeviceInfo> SimHidBackend::Enumerate() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    std::vector<HidDeviceInfo> list;
    for (const Device& d : m_state->devices)
        if (d.present)
            list.push_back(d.info);
    return list;
}

std::unique_ptr<IHidDevice> SimHidBackend::Open(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    Device* d = m_state->Find(path);
    // The checks run under the mutex, so a device cannot be unplugged between them and the
    // registration of the new handle.
    if (!d || !d->present || d->openFails || m_state->quit)
        return nullptr;
    ++d->opens;
    return std::make_unique<SimHidDevice>(m_state, d);
}

} // namespace kxsim
