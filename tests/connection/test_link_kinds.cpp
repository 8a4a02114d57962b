// The table of link kinds, walked row by row: every kind is found by its name
// and by its link code, and every kind opens through the headless session
// against a simulated device of its own (a pseudo-terminal, a simulated HID
// device, a loopback TCP server), switches it, and is named in the trace.
#include "ControllerFixture.h"

#include "connection/HeadlessSession.h"
#include "connection/LinkKinds.h"
#include "connection/OperatorTexts.h"
#include "protocol/FrameBuffers.h"
#include "sim/KxDevice.h"
#include "sim/PtyServer.h"
#include "sim/TcpServer.h"
#include "sim/hid/SimHidBackend.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

using Ms = std::chrono::milliseconds;

TEST(LinkKinds, EveryKindIsFoundByItsNameAndItsLinkCode) {
    std::set<std::string> names;
    std::set<int> codes;
    std::set<std::string> texts;
    for (const LinkKindRow& row : LinkKinds()) {
        const int code = LinkKindOf(row.type);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FindLinkKind(row.name), &row);
        EXPECT_EQ(FindLinkKind(code), &row);
        EXPECT_EQ(LinkKindName(code), row.name);
        // The code goes into byte 5 of every frame, and 0 means no link.
        EXPECT_GT(code, LINK_NONE);
        EXPECT_LE(code, 0xFF);
        EXPECT_TRUE(names.insert(row.name).second) << "two kinds of one name";
        EXPECT_TRUE(codes.insert(code).second) << "two kinds of one code";
        // A target the option takes is named in the usage texts.
        EXPECT_EQ(*row.targetName == '\0', row.target == LinkTarget::None);
        for (int english : {0, 1}) {
            g_bEnglish = english;
            const std::string text = OpenErrorText(code);
            EXPECT_FALSE(text.empty());
            EXPECT_TRUE(texts.insert(text).second) << "the same box for two kinds: " << text;
        }
    }
    g_bEnglish = 0;
    EXPECT_EQ(FindLinkKind(LINK_NONE), nullptr);
    EXPECT_EQ(FindLinkKind(""), nullptr);
    EXPECT_EQ(FindLinkKind("Serial"), nullptr) << "option names are matched exactly";
    EXPECT_EQ(LinkKindName(9), "link 9");
    EXPECT_EQ(OpenErrorText(LINK_NONE), "");
}

// The trace's link names of every frame the links write, as kx507ctl --trace
// and the traffic view name them.
class CNamingTap final : public IFrameTap {
public:
    void OnFrame(const TappedFrame& frame) override {
        if (frame.direction != FrameDirection::Sent)
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        m_names.insert(LinkKindName(frame.linkKind));
    }
    std::set<std::string> Names() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_names;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_names.clear();
    }

private:
    std::mutex m_lock;
    std::set<std::string> m_names;
};

// A device for one kind of link, and the target its option would name.
struct Device {
    std::function<bool(std::string& target)> start;
    std::function<void()> stop;
};

class LinkKindsOpen : public ::testing::Test {
protected:
    void TearDown() override {
        m_session.reset();
        m_pty.Stop();
        m_tcp.Stop();
    }

    bool RunUntil(const std::function<bool()>& done) {
        const Deadline deadline(Ms(10000));
        while (!done()) {
            if (deadline.Expired())
                return false;
            m_session->Dispatch(deadline);
        }
        return true;
    }

    kxsim::KxDevice m_device;
    kxsim::PtyServer m_pty{m_device};
    kxsim::TcpServer m_tcp{m_device};
    kxsim::SimHidBackend m_hid;
    IHeadlessOwner m_owner;
    CNamingTap m_tap; // outlives every session
    std::unique_ptr<CHeadlessSession> m_session;
};

TEST_F(LinkKindsOpen, EveryKindOpensThroughItsRowAndSwitchesTheDevice) {
    const HidDeviceInfo hid{"sim-hid-kinds", USB_VENDOR_ID, USB_PRODUCT_ID, USB_VERSION};
    m_hid.AddDevice(hid, &m_device);
    // One simulated device per kind; a new kind needs its own here.
    const std::map<LinkType, Device> devices = {
        {LinkType::Serial,
         {[this](std::string& target) {
              const bool started = m_pty.Start();
              target = m_pty.SlavePath();
              return started;
          },
          [this] { m_pty.Stop(); }}},
        {LinkType::Usb,
         {[](std::string& target) {
              target.clear();
              return true;
          },
          [] {}}},
        {LinkType::Net,
         {[this](std::string& target) {
              target = "127.18.7.1";
              return m_tcp.Start(target, 0);
          },
          [this] { m_tcp.Stop(); }}},
    };
    for (const LinkKindRow& row : LinkKinds()) {
        SCOPED_TRACE(row.name);
        const auto device = devices.find(row.type);
        ASSERT_NE(device, devices.end()) << "no simulated device for this kind";
        std::string target;
        ASSERT_TRUE(device->second.start(target));
        m_session = std::make_unique<CHeadlessSession>(
            m_owner, HeadlessLinkTimings(LinkEnvironment{0.05, m_tcp.Port()}), &m_hid);
        m_device.SetPath(0);
        m_tap.Clear();
        m_session->SetFrameTap(&m_tap);

        ASSERT_TRUE(IsLinkTargetValid(row, target)) << target;
        ASSERT_TRUE(m_session->Open(LinkKindOf(row.type), target)) << m_session->Cause();
        ASSERT_TRUE(RunUntil([this] { return m_session->Online(); }));
        ASSERT_EQ(m_session->SwitchTo(1), SwitchResult::Started);
        ASSERT_TRUE(RunUntil([this] { return !m_session->SwitchPending(); }));
        EXPECT_EQ(m_device.Path(), 1);
        const kxsim::Bytes request = m_device.LastRequest();
        ASSERT_GT(request.size(), 5u);
        EXPECT_EQ(request[5], LinkKindOf(row.type)) << "the frames carry the kind's code";
        EXPECT_EQ(m_tap.Names(), std::set<std::string>{row.name}) << "the trace names the link";

        m_session.reset();
        device->second.stop();
    }
}

} // namespace
