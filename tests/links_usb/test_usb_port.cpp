// The USB link against simulated HID devices driven by the device simulator:
// the same worker, report handling and retry path as on a real device, with
// the waits scaled down.
#include "UsbTestSupport.h"
#include "support/WireRecorder.h"

#include "links/UsbPort.h"
#include "platform/Event.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "protocol/FrameTap.h"
#include "protocol/Session.h"
#include "protocol/VersionInfo.h"
#include "sim/KxDevice.h"
#include "sim/hid/SimHidBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace usbtest;
using namespace std::chrono_literals;
using kxsim::Bytes;

constexpr const char* kPath = "/dev/hidraw-sim0";
constexpr std::chrono::milliseconds kBound =
    3s; // no scenario here needs more than a few scaled time-outs

// 100 ms wait, 2 ms pass pause, 1 ms reset pauses.
UsbTimings Fast() {
    return UsbTimings{}.Scaled(0.02);
}

HidDeviceInfo Info(const std::string& path, std::uint16_t release = USB_VERSION,
                   std::uint16_t vendor = USB_VENDOR_ID, std::uint16_t product = USB_PRODUCT_ID) {
    return HidDeviceInfo{path, vendor, product, release};
}

// Frame fields of an output report (byte 0 is the report id).
BYTE Cmd(const Bytes& report) {
    return report[1 + OFF_CMD];
}
BYTE Subject(const Bytes& report) {
    return report[1 + OFF_SUBJECT];
}
BYTE Nonce(const Bytes& report) {
    return report[1 + OFF_NONCE];
}

void QueueRequest(CSession& session, BYTE subject) {
    std::lock_guard<CCriticalSection> lock(session.m_csComm);
    auto request = session.CreateRequest(CMD_QUERY, subject, 1);
    request->m_byFrame[BK_QUEUED] = 1;
    session.m_command.AddRequest(std::move(request));
}

// One simulated switcher behind one simulated HID device, the protocol
// handler, a recording window and the link: what one scenario needs.
struct Rig {
    Rig() {
        // The window does this once the version is accepted; without it the
        // first poll would already be a set.
        session.SyncState(1);
        session.m_nLinkKind = LINK_USB;
        session.m_pMainDlg = &target;
        hid.AddDevice(Info(kPath), &device);
    }
    ~Rig() {
        EXPECT_EQ(port.Close(), TRUE);
        session.m_pMainDlg = nullptr;
        command.ClearRequests();
        session.m_nLinkKind = LINK_NONE;
        SetNonceSource(nullptr);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // What the window does on a click of the USB button.
    void Connect(const kxsim::Faults& faults = {}) {
        device.SetFaults(faults);
        ASSERT_EQ(port.Open(), TRUE);
        QueueRequest(session, SUBJ_VERSION);
        ASSERT_EQ(port.StartThread(), TRUE);
    }

    std::vector<Bytes> Reports() const { return hid.OutputReports(kPath); }
    std::size_t Sent() const { return Reports().size(); }

    CSession session;
    CCommand& command = session.m_command;
    kxsim::KxDevice device;
    kxsim::SimHidBackend hid;
    UsbRecorder target{session};
    CUsbPort port{session, hid, Fast()};
};

TEST(UsbLinkTest, VersionAndStateQueriesAreAnswered) {
    Rig rig;
    rig.Connect();
    ASSERT_TRUE(rig.target.WaitForMessage(WM_VERSION_RESULT, kBound, 1));
    EXPECT_EQ(rig.target.Of(WM_VERSION_RESULT)[0].wParam, VERSION_OK);
    EXPECT_EQ(rig.port.m_bUsbOpen.load(), 1);
    EXPECT_EQ(rig.port.DevicePath(), kPath);
    EXPECT_EQ(rig.hid.OpenHandles(kPath), 2); // one for reading, one for writing
    {
        std::lock_guard<CCriticalSection> lock(rig.session.m_csComm);
        EXPECT_EQ(rig.command.RequestCount(), 0u);
    }

    rig.device.SetPath(1); // changed on the device's front panel
    QueueRequest(rig.session, SUBJ_STATE);
    ASSERT_TRUE(rig.target.WaitForMessage(WM_DEVICE_STATE, kBound, 1));
    {
        std::lock_guard<CCriticalSection> lock(rig.session.m_csComm);
        EXPECT_EQ(rig.session.m_byCurState[0], 1);
        EXPECT_EQ(rig.session.m_byRecvState[0], 1);
    }
    EXPECT_GE(rig.device.GetCounters().versionQueries, 1);
    EXPECT_GE(rig.device.GetCounters().stateQueries, 1);
    EXPECT_TRUE(rig.target.Of(WM_LINK_ERROR).empty());
    EXPECT_TRUE(rig.target.Boxes().empty());
}

std::atomic<int> g_testNonce{0};
int TestNonce() {
    return g_testNonce.load();
}

TEST(UsbLinkTest, QueuedRequestsGoOutBeforePollsInTheirOrder) {
    Rig rig;
    // The nonce tells the frames apart: a queued state query and a poll are
    // otherwise the same bytes.
    SetNonceSource(TestNonce);
    ASSERT_EQ(rig.port.Open(), TRUE);
    g_testNonce = 11;
    QueueRequest(rig.session, SUBJ_VERSION);
    g_testNonce = 22;
    QueueRequest(rig.session, SUBJ_STATE);
    g_testNonce = 77;
    rig.port.StartThread();

    ASSERT_TRUE(WaitUntil([&] { return rig.Sent() >= 4; }, kBound));
    const std::vector<Bytes> reports = rig.Reports();
    const BYTE nonces[] = {11, 22, 77, 77};
    const BYTE subjects[] = {SUBJ_VERSION, SUBJ_STATE, SUBJ_STATE, SUBJ_STATE};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        EXPECT_EQ(Cmd(reports[i]), CMD_QUERY);
        EXPECT_EQ(Nonce(reports[i]), nonces[i]);
        EXPECT_EQ(Subject(reports[i]), subjects[i]);
    }
    std::lock_guard<CCriticalSection> lock(rig.session.m_csComm);
    EXPECT_EQ(rig.command.RequestCount(), 0u);
}

TEST(UsbLinkTest, ReplySplitOverTwoReportsIsTakenOnceComplete) {
    // A HID report is always full: only a reply that does not fit one report
    // is split, and the first report then carries 64 of its bytes.
    struct Row {
        const char* name;
        kxsim::Faults faults;
        std::size_t reportLength;
        bool lengthBoxes;
    };
    const Row rows[] = {
        {"50 noise bytes and the reply: 64 + 15 bytes, the second later",
         {.noiseBytes = 50, .chunkDelayMs = 15},
         USB_REPORT_SIZE,
         false},
        {"17-byte input reports: 16 + 13 bytes", {}, 17, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.hid.SetInputReportLength(kPath, row.reportLength);
        rig.Connect(row.faults);

        ASSERT_TRUE(rig.target.WaitForMessage(WM_VERSION_RESULT, kBound, 1));
        EXPECT_EQ(rig.target.Of(WM_VERSION_RESULT)[0].wParam, VERSION_OK);
        // The next frame is prepared right after the reply: a poll follows.
        EXPECT_TRUE(WaitUntil(
            [&] {
                auto sent = rig.Reports();
                return sent.size() >= 2 && Subject(sent[1]) == SUBJ_STATE;
            },
            kBound));
        EXPECT_TRUE(rig.target.Of(WM_LINK_ERROR).empty());
        EXPECT_EQ(rig.hid.Opens(kPath), 2) << "no reopen, so no retry";
        const auto boxes = rig.target.Boxes();
        EXPECT_EQ(!boxes.empty(), row.lengthBoxes);
        for (const PostedBox& box : boxes) {
            EXPECT_EQ(box.text, "  da yu 65 ");
            EXPECT_EQ(box.icon, BoxIcon::Warning);
        }
    }
}

TEST(UsbLinkTest, ThirdConsecutiveFailureEndsTheLinkWithoutAFourthAttempt) {
    struct Row {
        const char* name;
        kxsim::Faults faults;
    };
    const Row rows[] = {
        {"replies fail their check", {.badCheck = true}},
        {"device stays silent", {.silent = true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.Connect(row.faults);

        ASSERT_TRUE(rig.target.WaitForMessage(WM_LINK_ERROR, kBound, 1));
        // The worker goes on until closed: a further time-out must pass
        // without a resend.
        ASSERT_TRUE(rig.target.WaitForMessage(WM_LINK_ERROR, kBound, 2));
        const PostedMessage first = rig.target.Of(WM_LINK_ERROR)[0];
        EXPECT_EQ(first.wParam, LINK_USB);
        EXPECT_EQ(first.lParam, 0);
        const UsbSnapshot at = rig.target.Snapshots(WM_LINK_ERROR)[0];
        EXPECT_EQ(at.retry, 3);
        // A refused reply is cleared before the resend, not left to block
        // the parser until a time-out.
        EXPECT_EQ(at.rxError, 0);
        const std::vector<Bytes> sent = rig.Reports();
        ASSERT_EQ(sent.size(), 3u) << "the frame, two resends, no fourth";
        EXPECT_EQ(Subject(sent[0]), SUBJ_VERSION);
        EXPECT_EQ(sent[1], sent[0]);
        EXPECT_EQ(sent[2], sent[0]);
        // Each resend follows a reopen: two handles at Open, two per reopen.
        EXPECT_EQ(rig.hid.Opens(kPath), 6);
        EXPECT_TRUE(rig.target.Of(WM_VERSION_RESULT).empty());
    }
}

TEST(UsbLinkTest, AFrameAnsweredAfterFailuresGivesTheNextFrameThreeAttempts) {
    Rig rig;
    const kxsim::Faults faults{.silentNext = 2}; // answered on the third attempt
    rig.Connect(faults);
    ASSERT_TRUE(rig.target.WaitForMessage(WM_VERSION_RESULT, kBound, 1));
    const std::vector<Bytes> first = rig.Reports();
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(Subject(first[0]), SUBJ_VERSION);
    EXPECT_EQ(first[2], first[0]) << "answered on the second resend";
    EXPECT_EQ(rig.hid.Opens(kPath), 6);

    // Two more lost frames: had the count survived the answer, the first of
    // them would end the link.
    const std::size_t before = rig.Sent();
    rig.device.SetFaults(faults);
    ASSERT_TRUE(WaitUntil([&] { return rig.Sent() >= before + 4; }, kBound));
    EXPECT_TRUE(rig.target.Of(WM_LINK_ERROR).empty());
}

TEST(UsbLinkTest, WantedStateChangeIsSentAsASetAndAcknowledged) {
    Rig rig;
    rig.Connect();
    ASSERT_TRUE(rig.target.WaitForMessage(WM_VERSION_RESULT, kBound, 1));
    ASSERT_EQ(rig.device.Path(), 0);
    {
        std::lock_guard<CCriticalSection> lock(rig.session.m_csComm);
        rig.session.m_byCurState[0] = 1; // the operator's click
        rig.session.m_bSwitchPending = 1;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<CCriticalSection> lock(rig.session.m_csComm);
            return rig.session.m_bSwitchPending == 0;
        },
        kBound));
    EXPECT_EQ(rig.device.Path(), 1);
    EXPECT_EQ(rig.device.GetCounters().sets, 1);

    // The set goes out once, and state queries follow it.
    std::vector<Bytes> sent;
    std::size_t at = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            sent = rig.Reports();
            for (at = 0; at < sent.size(); ++at)
                if (Cmd(sent[at]) == CMD_SET_STATE)
                    return at + 1 < sent.size();
            return false;
        },
        kBound));
    const Bytes& set = sent[at];
    EXPECT_EQ(Subject(set), SUBJ_STATE);
    EXPECT_EQ(set[1 + OFF_PAYLOAD], 1) << "the wanted path";
    EXPECT_EQ(set[1 + OFF_PAYLOAD + 1], 1) << "the host flag";
    EXPECT_EQ(Cmd(sent[at + 1]), CMD_QUERY);
    EXPECT_TRUE(rig.target.Of(WM_LINK_ERROR).empty());
}

TEST(UsbLinkTest, UnpluggedDeviceEndsTheLinkByTheThirdTimeOutAndPluggedBackInConnectsAgain) {
    Rig rig;
    rig.Connect();
    ASSERT_TRUE(rig.target.WaitForMessage(WM_VERSION_RESULT, kBound, 1));
    rig.hid.Unplug(kPath);
    ASSERT_TRUE(rig.target.WaitForMessage(WM_LINK_ERROR, kBound, 1));
    const PostedMessage first = rig.target.Of(WM_LINK_ERROR)[0];
    EXPECT_EQ(first.wParam, LINK_USB);
    EXPECT_EQ(first.lParam, 0);
    // Within three time-outs: already the reopen after the first finds no
    // device.
    EXPECT_EQ(rig.target.Snapshots(WM_LINK_ERROR)[0].retry, 1);
    EXPECT_EQ(rig.port.m_bUsbOpen.load(), 0);
    EXPECT_EQ(rig.hid.OpenHandles(kPath), 0);

    // Plugged back in on the same path: the next connect works.
    EXPECT_EQ(rig.port.Close(), TRUE);
    rig.command.ClearRequests();
    rig.target.Clear();
    rig.hid.AddDevice(Info(kPath), &rig.device);
    rig.Connect();
    ASSERT_TRUE(rig.target.WaitForMessage(WM_VERSION_RESULT, kBound, 1))
        << "the device plugged back in answers";
    EXPECT_TRUE(rig.target.Of(WM_LINK_ERROR).empty());
    EXPECT_EQ(rig.hid.OpenHandles(kPath), 2);
}

// A frame reaches the tap once it was written, so its reply never shows
// before it; a write the device refused is marked as failed, not as sent.
TEST(UsbLinkTest, AFrameIsTappedAfterItsWriteAndARefusedWriteIsMarked) {
    Rig rig;
    WireRecorder wire;
    rig.session.SetFrameTap(&wire);
    rig.Connect();
    ASSERT_TRUE(rig.target.WaitForMessage(WM_VERSION_RESULT, kBound, 1));
    const std::vector<WireRecorder::Seen> first = wire.Frames();
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0].direction, FrameDirection::Sent);
    EXPECT_EQ(first[0].note, WireNote::Frame);
    EXPECT_EQ(first[0].command, CMD_QUERY);
    EXPECT_EQ(first[1].direction, FrameDirection::Received);
    EXPECT_FALSE(wire.Has(FrameDirection::Sent, WireNote::WriteFailed));

    rig.hid.Unplug(kPath);
    ASSERT_TRUE(rig.target.WaitForMessage(WM_LINK_ERROR, kBound, 1));
    EXPECT_TRUE(wire.Has(FrameDirection::Sent, WireNote::WriteFailed))
        << "a write to the unplugged device was tapped as sent";
    EXPECT_EQ(rig.port.Close(), TRUE);
    rig.session.SetFrameTap(nullptr); // no worker left to call it
}

TEST(UsbLinkTest, CloseOfALinkWhoseWorkerNeverStartedReturnsAtOnce) {
    Rig rig;
    // Never opened, then opened but not started.
    for (bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "opened" : "never opened");
        if (opened) {
            ASSERT_EQ(rig.port.Open(), TRUE);
        }
        auto closing = std::async(std::launch::async, [&] { return rig.port.Close(); });
        ASSERT_EQ(closing.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(closing.get(), TRUE);
        EXPECT_EQ(rig.port.m_bUsbOpen.load(), 0);
        EXPECT_EQ(rig.hid.OpenHandles(kPath), 0);
    }
    EXPECT_EQ(rig.Sent(), 0u);
    EXPECT_TRUE(rig.target.Of(WM_LINK_ERROR).empty());
}

TEST(UsbOpenTest, TakesTheFirstPresentDeviceWithTheWholeIdentity) {
    struct Dev {
        const char* path;
        std::uint16_t vendor, product, release;
        bool openFails;
    };
    struct Row {
        const char* name;
        std::vector<Dev> devices;
        BOOL opened;
        const char* openedPath;
    };
    const Row rows[] = {
        {"no device", {}, FALSE, ""},
        {"version 0x0201", {{"a", 0x0483, 0x5750, 0x0201, false}}, FALSE, ""},
        {"another vendor", {{"a", 0x0484, 0x5750, 0x0200, false}}, FALSE, ""},
        {"another product", {{"a", 0x0483, 0x5751, 0x0200, false}}, FALSE, ""},
        {"match after a wrong version",
         {{"a", 0x0483, 0x5750, 0x0201, false}, {"b", 0x0483, 0x5750, 0x0200, false}},
         TRUE,
         "b"},
        {"two matching: the first",
         {{"a", 0x0483, 0x5750, 0x0200, false}, {"b", 0x0483, 0x5750, 0x0200, false}},
         TRUE,
         "a"},
        {"first match cannot be opened: the search ends",
         {{"a", 0x0483, 0x5750, 0x0200, true}, {"b", 0x0483, 0x5750, 0x0200, false}},
         FALSE,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSession session;
        kxsim::SimHidBackend backend;
        for (const Dev& d : row.devices) {
            backend.AddDevice(Info(d.path, d.release, d.vendor, d.product));
            backend.SetOpenFails(d.path, d.openFails);
        }
        CUsbPort link(session, backend, Fast());
        EXPECT_EQ(link.Open(), row.opened);
        EXPECT_EQ(link.m_bUsbOpen.load(), row.opened);
        for (const Dev& d : row.devices) {
            const bool isOpened = row.opened && std::string(d.path) == row.openedPath;
            EXPECT_EQ(backend.OpenHandles(d.path), isOpened ? 2 : 0) << d.path;
        }
        if (row.opened) {
            EXPECT_EQ(link.DevicePath(), row.openedPath);
        }
        EXPECT_EQ(link.Close(), TRUE);
        EXPECT_EQ(link.m_bUsbOpen.load(), 0);
        for (const Dev& d : row.devices)
            EXPECT_EQ(backend.OpenHandles(d.path), 0) << d.path;
    }
}

TEST(HidapiBackendTest, ListsOnlyTheSwitchersIdsAndRefusesAMissingPath) {
    // This machine has no USB: whatever hidapi finds, only the switcher's
    // vendor and product may be listed, and a made-up path never opens.
    auto backend = MakeHidapiBackend();
    for (const HidDeviceInfo& info : backend->Enumerate()) {
        EXPECT_EQ(info.vendorId, USB_VENDOR_ID);
        EXPECT_EQ(info.productId, USB_PRODUCT_ID);
    }
    EXPECT_EQ(backend->Open("/nonexistent/hidraw-kx507"), nullptr);
}

} // namespace

TEST(SimHidBackendTest, DeviceAddedAgainAfterUnplugOpensWhileOldHandlesStayDead) {
    kxsim::SimHidBackend hid;
    hid.AddDevice(Info(kPath));
    const std::unique_ptr<IHidDevice> old = hid.Open(kPath);
    ASSERT_TRUE(old);
    hid.Unplug(kPath);
    EXPECT_FALSE(hid.Open(kPath)) << "unplugged";

    hid.AddDevice(Info(kPath)); // plugged back in
    EXPECT_EQ(hid.Enumerate().size(), 1u);
    const std::unique_ptr<IHidDevice> fresh = hid.Open(kPath);
    ASSERT_TRUE(fresh) << "the device plugged back in opens";
    const BYTE report[USB_REPORT_SIZE] = {};
    CEvent done;
    EXPECT_TRUE(fresh->Write(report, sizeof report, done));
    EXPECT_FALSE(old->Write(report, sizeof report, done)) << "a handle of the unplugged device";
}

TEST(UsbLinkTest, CloseDoesNotWaitOutThePassPause) {
    Rig rig;
    UsbTimings timings = Fast();
    timings.passPauseMs = 120000; // far beyond the bound below
    CUsbPort port(rig.session, rig.hid, timings);
    ASSERT_EQ(port.Open(), TRUE);
    QueueRequest(rig.session, SUBJ_VERSION);
    ASSERT_EQ(port.StartThread(), TRUE);
    // The first pass (the fetch) ends in the pause.
    std::this_thread::sleep_for(50ms);
    auto closing = std::async(std::launch::async, [&] { return port.Close(); });
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready) << "Close waited out the pause";
    EXPECT_EQ(closing.get(), TRUE);
}

namespace {

// A device whose read finishes just as its handle closes: its destructor
// signals the read's completion event, as a reader thread may at that moment,
// and records whether the event still took the signal.
class LateSignalDevice final : public IHidDevice {
public:
    LateSignalDevice(std::atomic<int>& reads, std::vector<bool>& signals, std::mutex& mutex)
        : m_reads(reads), m_signals(signals), m_mutex(mutex) {}
    ~LateSignalDevice() override {
        if (!m_done)
            return;
        const bool taken = m_done->Set();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signals.push_back(taken);
    }
    bool Write(const std::uint8_t*, std::size_t, CEvent& done) override { return done.Set(); }
    bool StartRead(CEvent& done) override {
        m_done = &done;
        ++m_reads;
        return true;
    }
    bool GetReadResult(std::uint8_t*, std::size_t, std::uint32_t&) override { return false; }

private:
    std::atomic<int>& m_reads;
    std::vector<bool>& m_signals;
    std::mutex& m_mutex;
    CEvent* m_done = nullptr;
};

class LateSignalBackend final : public IHidBackend {
public:
    std::vector<HidDeviceInfo> Enumerate() override { return {Info(kPath)}; }
    std::unique_ptr<IHidDevice> Open(const std::string&) override {
        return std::make_unique<LateSignalDevice>(reads, signals, mutex);
    }
    std::atomic<int> reads{0};
    std::mutex mutex;
    std::vector<bool> signals;
};

} // namespace

TEST(UsbLinkTest, DestroyedWithoutCloseTheDeviceHandlesGoBeforeTheEvents) {
    Rig rig; // protocol state and a recording window
    LateSignalBackend backend;
    auto port = std::make_unique<CUsbPort>(rig.session, backend, Fast());
    ASSERT_EQ(port->Open(), TRUE);
    ASSERT_EQ(port->StartThread(), TRUE);
    ASSERT_TRUE(WaitUntil([&] { return backend.reads.load() > 0; }, kBound));
    port.reset(); // no Close: the owner forgot it
    std::lock_guard<std::mutex> lock(backend.mutex);
    ASSERT_FALSE(backend.signals.empty());
    for (bool taken : backend.signals)
        EXPECT_TRUE(taken) << "a read's event was signalled after it was destroyed";
}
