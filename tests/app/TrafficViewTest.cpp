// The traffic view: the same decoded lines as the shared frame decoder gives
// for the frames that really crossed the wire, the last 1,000 of them, pause
// and copy, and a link that keeps its pace whether the view is open or not.
#include "AppTestSupport.h"

#include "app/TrafficDlg.h"
#include "links/NetPort.h"
#include "protocol/FrameBuffers.h"
#include "protocol/FrameDecode.h"
#include "protocol/FrameTap.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>

#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kxsim::Bytes;

constexpr auto kBound = 10s;

bool TapInstalled(const CSession& session) {
    return session.HasFrameTap();
}

// Frames handed to the session's tap from another thread, as a link worker does.
void TapFromWorker(CSession& session, int first, int count) {
    std::thread worker([&session, first, count] {
        for (int i = first; i < first + count; ++i) {
            const std::uint8_t frame[] = {0x5A,           0x5A, 0x5A, 0xAE, std::uint8_t(i >> 8),
                                          std::uint8_t(i)};
            session.TapFrame(FrameDirection::Sent, LINK_NET, frame, sizeof frame);
        }
    });
    worker.join();
}

QString HexOf(int i) {
    const std::uint8_t frame[] = {0x5A, 0x5A, 0x5A, 0xAE, std::uint8_t(i >> 8), std::uint8_t(i)};
    return QString::fromStdString(FrameHex(frame, sizeof frame));
}

// A view line without its time stamp: "net -> 5A ... | decoding".
QString WithoutTime(const QString& line) {
    static const QRegularExpression form(QStringLiteral(R"(^\d\d:\d\d:\d\d\.\d{3} (.*)$)"));
    const QRegularExpressionMatch m = form.match(line);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("no time stamp: ") + line;
}

QString WireLine(bool sent, const Bytes& frame) {
    return QString::fromStdString("net " + std::string(sent ? "->" : "<-") + " " +
                                  FrameHex(frame.data(), frame.size()) + " | " +
                                  DescribeFrame(frame.data(), frame.size()));
}

class TrafficView : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        m_device.SetFrameObserver([this](bool incoming, const Bytes& frame) {
            std::lock_guard<std::mutex> lock(m_wireMutex);
            (incoming ? m_requests : m_replies).push_back(frame);
        });
    }
    void TearDown() override {
        AppFixture::TearDown(); // the window, its worker and its view first
        m_tcp.Stop();
    }

    // A window whose network link reaches the simulator at a test's own address.
    void StartNet(const std::string& address) {
        ASSERT_TRUE(m_tcp.Start(address, 0)) << m_tcp.Error();
        LinkTimings timings = LinkTimings{}.Scaled(0.05);
        timings.net.port = m_tcp.Port();
        m_address = address;
        m_dlg = MakeWindow({}, timings);
    }
    bool Connected() { return m_dlg->Controller().State() == ConnectionState::Connected; }
    bool ConnectAndWait() {
        Ctl<QLineEdit>(IDC_IP_ADDRESS)->setText(QString::fromStdString(m_address));
        Ctl<QPushButton>(IDC_BTN_NET)->click();
        return PumpUntil([&] { return Connected(); }, kBound);
    }
    CTrafficDlg* OpenView() {
        m_dlg->TrafficAction()->trigger();
        return m_dlg->TrafficView();
    }
    QStringList Wire(bool sent) {
        std::lock_guard<std::mutex> lock(m_wireMutex);
        QStringList lines;
        for (const Bytes& frame : sent ? m_requests : m_replies)
            lines << WireLine(sent, frame);
        return lines;
    }
    int DeviceRequests() { return m_device.GetCounters().requests; }
    static QStringList Shown(CTrafficDlg* view, const char* direction) {
        QStringList lines;
        for (const QString& line : view->Lines()) {
            const QString bare = WithoutTime(line);
            if (bare.startsWith(QStringLiteral("net ") + QLatin1String(direction)))
                lines << bare;
        }
        return lines;
    }

    kxsim::KxDevice m_device;
    kxsim::TcpServer m_tcp{m_device};
    std::string m_address;
    std::mutex m_wireMutex;
    std::vector<Bytes> m_requests;
    std::vector<Bytes> m_replies;
};

TEST_F(TrafficView, MenuEntryStandsBeforeAboutInTheWindowsLanguage) {
    for (int english : {0, 1}) {
        g_bEnglish = english;
        m_dlg = MakeWindow();
        const QList<QAction*> actions = m_dlg->SystemMenu()->actions();
        ASSERT_EQ(actions.size(), 3);
        EXPECT_EQ(actions[0], m_dlg->TrafficAction());
        EXPECT_EQ(actions[0]->text(), english ? "Traffic..." : "通信记录...");
        EXPECT_TRUE(actions[1]->isSeparator());
        EXPECT_EQ(actions[2], m_dlg->AboutAction());

        CTrafficDlg* view = OpenView();
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(view->isVisible());
        EXPECT_FALSE(view->isModal());
        EXPECT_TRUE(m_modalTitles.isEmpty()) << "the view does not hold the window";
        EXPECT_EQ(view->windowTitle(), english ? "Traffic" : "通信记录");
        m_dlg.reset();
    }
}

TEST_F(TrafficView, ShowsTheDecodedFramesOfAConnectAndASwitchAsTheyCrossedTheWire) {
    StartNet("127.0.71.3");
    CTrafficDlg* view = OpenView();
    ASSERT_TRUE(ConnectAndWait());
    Ctl<QPushButton>(IDC_BTN_SWITCH)->click();
    ASSERT_TRUE(PumpUntil([&] { return m_device.Path() == 1; }, kBound));
    ASSERT_TRUE(PumpUntil(
        [&] { return view->Lines().join('\n').contains(QStringLiteral("| set ack, link 3")); },
        kBound));
    Ctl<QPushButton>(IDC_BTN_NET)->click(); // disconnect: the wire goes quiet
    ASSERT_EQ(Session().m_nLinkKind, 0);
    QCoreApplication::sendPostedEvents(view);

    // Every line is a frame of the wire, decoded by the shared decoder, in the
    // order it went; a reply the link had no time to read is the only gap.
    const QStringList sent = Shown(view, "->");
    const QStringList received = Shown(view, "<-");
    const QStringList requests = Wire(true);
    const QStringList replies = Wire(false);
    EXPECT_EQ(sent, requests.mid(0, sent.size()));
    EXPECT_LE(requests.size() - sent.size(), 1) << "a request the link sent is missing";
    EXPECT_EQ(received, replies.mid(0, received.size()));
    EXPECT_LE(replies.size() - received.size(), 1);
    EXPECT_EQ(sent.size() + received.size(), view->Lines().size())
        << view->Lines().join('\n').toStdString();

    // The connect and the switch, in their order.
    const QStringList expected = {"-> 5A 5A 5A AE A2 03 ", "| query version, link 3, ",
                                  "<- 5A 5A 5A AE ",       "| data version, link 3, ",
                                  "| set state, link 3, ", "| set ack, link 3, "};
    int next = 0;
    for (const QString& line : view->Lines()) {
        if (next < expected.size() && line.contains(expected[next]))
            ++next;
        if (next < expected.size() && line.contains(expected[next]))
            ++next;
    }
    EXPECT_EQ(next, expected.size()) << view->Lines().join('\n').toStdString();
}

TEST_F(TrafficView, KeepsTheLastThousandFrames) {
    m_dlg = MakeWindow();
    CTrafficDlg* view = OpenView();
    TapFromWorker(Session(), 0, 1100);
    QCoreApplication::sendPostedEvents(view);
    const QStringList lines = view->Lines();
    ASSERT_EQ(lines.size(), CTrafficDlg::kMaxLines);
    EXPECT_TRUE(lines.front().contains(HexOf(100))) << lines.front().toStdString();
    EXPECT_TRUE(lines.back().contains(HexOf(1099))) << lines.back().toStdString();
}

TEST_F(TrafficView, PauseHoldsNewLinesUntilResumed) {
    m_dlg = MakeWindow();
    CTrafficDlg* view = OpenView();
    TapFromWorker(Session(), 0, 3);
    QCoreApplication::sendPostedEvents(view);
    ASSERT_EQ(view->Lines().size(), 3);
    const QString before = view->PauseButton()->text();

    view->PauseButton()->click();
    EXPECT_TRUE(view->IsPaused());
    EXPECT_NE(view->PauseButton()->text(), before);
    TapFromWorker(Session(), 3, 2);
    QCoreApplication::sendPostedEvents(view);
    EXPECT_EQ(view->Lines().size(), 3) << "the view stands still while paused";

    view->PauseButton()->click();
    EXPECT_FALSE(view->IsPaused());
    EXPECT_EQ(view->PauseButton()->text(), before);
    const QStringList lines = view->Lines();
    ASSERT_EQ(lines.size(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(lines[i].contains(HexOf(i))) << i;
}

TEST_F(TrafficView, CopyPutsTheShownLinesOnTheClipboard) {
    m_dlg = MakeWindow();
    CTrafficDlg* view = OpenView();
    TapFromWorker(Session(), 0, 2);
    QCoreApplication::sendPostedEvents(view);
    QGuiApplication::clipboard()->clear();
    view->CopyButton()->click();
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied, view->Lines().join('\n'));
    EXPECT_TRUE(copied.contains(HexOf(0)) && copied.contains(HexOf(1)));
}

TEST_F(TrafficView, ClosedItLeavesTheLinksWithoutAnObserver) {
    m_dlg = MakeWindow();
    EXPECT_FALSE(TapInstalled(Session()));
    CTrafficDlg* view = OpenView();
    EXPECT_TRUE(TapInstalled(Session()));
    view->close();
    EXPECT_FALSE(TapInstalled(Session()));
    TapFromWorker(Session(), 0, 2);
    QCoreApplication::sendPostedEvents(view);
    EXPECT_TRUE(view->Lines().isEmpty());

    // Opened again it follows the traffic from then on.
    EXPECT_EQ(OpenView(), view);
    EXPECT_TRUE(TapInstalled(Session()));
    TapFromWorker(Session(), 7, 1);
    QCoreApplication::sendPostedEvents(view);
    ASSERT_EQ(view->Lines().size(), 1);
    EXPECT_TRUE(view->Lines()[0].contains(HexOf(7)));

    m_dlg.reset(); // the window takes its view along, and the tap with it
    EXPECT_FALSE(CTrafficTap::Instance().Attached());
}

// The link's requests do not wait for the window: with the window's thread
// busy (no events handled), the device still gets its polls, with the view
// open as with it closed, and none is repeated or lost.
class TrafficPacing : public TrafficView, public ::testing::WithParamInterface<bool> {};

TEST_P(TrafficPacing, PollsGoOnWhileTheWindowIsBusy) {
    const bool open = GetParam();
    StartNet(open ? "127.0.71.5" : "127.0.71.6");
    CTrafficDlg* view = open ? OpenView() : nullptr;
    EXPECT_EQ(TapInstalled(Session()), open);
    ASSERT_TRUE(ConnectAndWait());

    const int start = DeviceRequests();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (DeviceRequests() < start + 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms); // the window's thread handles nothing here
    ASSERT_GE(DeviceRequests(), start + 20);

    PumpFor(50ms);
    EXPECT_TRUE(Connected()) << "no time-out, no link error";
    EXPECT_TRUE(m_boxes.empty());
    Ctl<QPushButton>(IDC_BTN_NET)->click();
    const kxsim::Counters c = m_device.GetCounters();
    EXPECT_EQ(c.versionQueries, 1);
    EXPECT_EQ(c.badRequests, 0);
    EXPECT_EQ(c.ignoredRequests, 0);
    EXPECT_EQ(c.requests, c.replies);
    if (open) {
        QCoreApplication::sendPostedEvents(view);
        EXPECT_EQ(Shown(view, "->"), Wire(true).mid(0, Shown(view, "->").size()));
        EXPECT_LE(Wire(true).size() - Shown(view, "->").size(), 1);
    } else {
        EXPECT_EQ(m_dlg->TrafficView(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(View, TrafficPacing, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "Open" : "Closed"); });

} // namespace
