// The simulated HID device against what the kernel does with the switcher's
// unnumbered 64-byte reports (seen through usbhid, hidraw and hidapi in the
// kernel rig, tests/vm): each fact once.
#include "SimTestSupport.h"
#include "platform/Event.h"
#include "sim/hid/SimHidBackend.h"
#include "tests/support/RecordingTarget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using simtest::Bytes;
using namespace std::chrono_literals;

constexpr auto kBound = 10s; // generous: only a fault runs into it
const HidDeviceInfo kInfo{"/dev/hidraw0", 0x0483, 0x5750, 0x0200};

// The link's form of a frame: report id 0, the frame, zeros to 65 bytes.
Bytes Report65(const Bytes& frame, std::uint8_t first = 0) {
    Bytes report(65, 0);
    report[0] = first;
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    return report;
}

// The reply in a 65-byte report: its frame, by its own length byte.
simtest::Reply ReplyIn(const Bytes& report) {
    const std::size_t end = std::min<std::size_t>(report.size(), 1u + report.at(12) + 14u);
    return simtest::Decode(Bytes(report.begin() + 1, report.begin() + static_cast<long>(end)));
}

struct Fixture {
    kxsim::KxDevice device;
    kxsim::SimHidBackend hid;
    CEvent written, read; // outlive the handle, which may hold a pending read
    std::unique_ptr<IHidDevice> handle;

    Fixture() {
        hid.AddDevice(kInfo, &device);
        handle = hid.Open(kInfo.path);
    }
    bool Write(const Bytes& report) { return handle->Write(report.data(), report.size(), written); }
    // The next input report as the link gets it; empty when none came.
    Bytes Read() {
        read.Reset();
        if (!handle->StartRead(read) || !WaitUntil([&] { return read.IsSet(); }, kBound))
            return {};
        Bytes report(80, 0xEE);
        std::uint32_t count = 0;
        if (!handle->GetReadResult(report.data(), report.size(), count))
            return {};
        report.resize(count);
        return report;
    }
};

TEST(SimHidKernelFactsTest, AnIdZeroIsStrippedSoTheDeviceReceives64Bytes) {
    struct Row {
        const char* name;
        std::uint8_t first;
        std::size_t received;
    };
    const Row rows[] = {
        {"report id 0 and 64 bytes: the device gets the 64", 0, 64},
        {"no id byte in front: the device gets all 65", 0x5A, 65},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        const Bytes report = Report65(simtest::StateQuery(2, 7), row.first);
        ASSERT_TRUE(f.Write(report));
        const auto got = f.hid.DeviceReceived(kInfo.path);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size(), row.received);
        EXPECT_EQ(got[0], Bytes(report.end() - static_cast<long>(row.received), report.end()));
    }
}

TEST(SimHidKernelFactsTest, InputReportsCarry64BytesWithTheLinksIdZeroInFront) {
    Fixture f;
    ASSERT_TRUE(f.Write(Report65(simtest::VersionQuery(2, 9))));
    const Bytes report = f.Read();
    ASSERT_EQ(report.size(), 65u);
    EXPECT_EQ(report[0], 0) << "hidraw has no id byte; the backend puts a 0 there";
    const simtest::Reply reply = ReplyIn(report);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.Nonce(), 9);
    EXPECT_EQ(reply.noise, 0u);
    const std::size_t end = 1 + reply.frame.size();
    EXPECT_EQ(Bytes(report.begin() + static_cast<long>(end), report.end()), Bytes(65 - end, 0));
}

TEST(SimHidKernelFactsTest, AReportShorterThanTheDescriptorNeverArrives) {
    Fixture f;
    f.hid.SetSentReportLength(kInfo.path, 29); // the whole reply, in a short report
    ASSERT_TRUE(f.Write(Report65(simtest::StateQuery(2, 1))));
    EXPECT_EQ(f.hid.DroppedReports(kInfo.path), 1);
    // The next report the link reads is the answer to the next request.
    f.hid.SetSentReportLength(kInfo.path, 0);
    ASSERT_TRUE(f.Write(Report65(simtest::StateQuery(2, 2))));
    const Bytes report = f.Read();
    ASSERT_EQ(report.size(), 65u);
    EXPECT_EQ(ReplyIn(report).Nonce(), 2);
}

} // namespace
