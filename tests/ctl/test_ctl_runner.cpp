// The tool's runner in this process on the simulated USB backend: what the
// tool as a process cannot reach (it has only hidapi).
#include "ctl/CtlRunner.h"
#include "protocol/FrameBuffers.h"
#include "protocol/FrameTap.h"
#include "sim/KxDevice.h"
#include "sim/hid/SimHidBackend.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>

namespace {

const HidDeviceInfo kDevice{"/dev/hidraw-ctl", 0x0483, 0x5750, 0x0200};

class RecordingTap : public IFrameTap {
public:
    void OnFrame(const TappedFrame& f) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(std::string(f.direction == FrameDirection::Sent ? "-> " : "<- ") +
                          std::to_string(f.linkKind) + " " +
                          DescribeWire(f.bytes, f.count, f.direction, f.note, f.written));
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class CtlRunnerUsb : public ::testing::Test {
protected:
    void SetUp() override {
        m_hid.AddDevice(kDevice, &m_device);
        m_options.link = CtlLink::Usb;
        m_options.command = CtlCommand::Status;
        m_options.english = true;
        m_options.timeoutSeconds = 5;
    }
    int Run(IFrameTap* tap = nullptr) {
        CCtlRunner runner(m_options, CtlEnvironment{0.05, 8899}, m_out, m_err, nullptr, &m_hid);
        runner.SetFrameTap(tap);
        return runner.Run();
    }

    kxsim::KxDevice m_device;
    kxsim::SimHidBackend m_hid;
    CtlOptions m_options;
    std::ostringstream m_out, m_err;
};

TEST_F(CtlRunnerUsb, TheTapSeesEveryFrameOfTheUsbLink) {
    RecordingTap tap;
    ASSERT_EQ(Run(&tap), 0) << m_err.str();
    EXPECT_EQ(m_out.str(), "A<->C status, Host status\n");
    const std::vector<std::string> lines = tap.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("-> 2 query version, link 2, ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("<- 2 data version, link 2, ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("-> 2 query state, link 2, ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("<- 2 data state, link 2, ", 0), 0u) << lines[3];
    for (const std::string& line : lines)
        EXPECT_NE(line.find(", check ok"), std::string::npos) << line;
}

// The USB link's box about a short input report has no caption of its own.
TEST_F(CtlRunnerUsb, ABoxWithoutACaptionPrintsItsTextAlone) {
    m_hid.SetInputReportLength(kDevice.path, 64);
    m_options.timeoutSeconds = 1;
    Run();
    const std::string err = m_err.str();
    EXPECT_EQ(err.rfind(std::string(USB_REPORT_LENGTH_TEXT) + "\n", 0), 0u) << err;
    EXPECT_EQ(err.find(": " + std::string(USB_REPORT_LENGTH_TEXT)), std::string::npos) << err;

    m_options.json = true;
    m_err.str("");
    Run();
    EXPECT_EQ(m_out.str().find("\"box\""), std::string::npos) << m_out.str();
    EXPECT_NE(m_out.str().find("{\"command\":\"status\",\"message\":\"  da yu 65 \"}"),
              std::string::npos)
        << m_out.str();
}

} // namespace
