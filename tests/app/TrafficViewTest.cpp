// The traffic view: the same decoded lines as the shared frame decoder gives
// for the frames that really crossed the wire, ten minutes of them, pause
// and copy, and a link that keeps its pace whether the view is open or not.
#include "AppTestSupport.h"

#include "app/TrafficDlg.h"
#include "links/NetPort.h"
#include "protocol/FrameBuffers.h"
#include "protocol/FrameDecode.h"
#include "protocol/FrameTap.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "support/RefusingPort.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

DecodeLanguage WindowLanguage() {
    return g_bEnglish ? DecodeLanguage::English : DecodeLanguage::Chinese;
}

QString WireLine(bool sent, const Bytes& frame) {
    return QString::fromStdString(
        "net " + std::string(sent ? "->" : "<-") + " " + FrameHex(frame.data(), frame.size()) +
        " | " +
        DescribeFrame(frame.data(), frame.size(),
                      sent ? FrameDirection::Sent : FrameDirection::Received, WindowLanguage()));
}

// A whole frame as a link writes or assembles it.
Bytes WholeFrame(std::uint8_t code, std::uint8_t subject,
                 std::initializer_list<std::uint8_t> head) {
    Bytes f = {0x5A, 0x5A, 0x5A, 0xAE, code, LINK_NET, 0, 0, 0, subject, 1, 15};
    Bytes payload(head);
    payload.resize(15, 0);
    f.insert(f.end(), payload.begin(), payload.end());
    std::uint8_t x = 0;
    for (std::size_t i = 4; i < f.size(); ++i)
        x ^= f[i];
    f.push_back(x);
    f.push_back(0xAA);
    return f;
}

void TapWhole(CSession& session, FrameDirection direction, const Bytes& frame) {
    session.TapFrame(direction, LINK_NET, frame.data(), frame.size());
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
        [&] { return view->Lines().join('\n').contains(QStringLiteral("| 设置应答, 链路 3")); },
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
    const QStringList expected = {"-> 5A 5A 5A AE A2 03 ", "| 查询 版本, 链路 3, ",
                                  "<- 5A 5A 5A AE ",       "| 数据 版本, 链路 3, ",
                                  "| 设置 状态, 链路 3, ", "| 设置应答, 链路 3, "};
    int next = 0;
    for (const QString& line : view->Lines()) {
        if (next < expected.size() && line.contains(expected[next]))
            ++next;
        if (next < expected.size() && line.contains(expected[next]))
            ++next;
    }
    EXPECT_EQ(next, expected.size()) << view->Lines().join('\n').toStdString();
}

// Ten minutes of a network link at about 33 frames a second, then the oldest go.
TEST_F(TrafficView, KeepsTenMinutesOfFramesThenTheNewest) {
    ASSERT_GE(CTrafficDlg::kMaxLines, 10 * 60 * 33);
    m_dlg = MakeWindow();
    CTrafficDlg* view = OpenView();
    TapFromWorker(Session(), 0, CTrafficDlg::kMaxLines + 100);
    QCoreApplication::sendPostedEvents(view);
    const QStringList lines = view->Lines();
    ASSERT_EQ(lines.size(), CTrafficDlg::kMaxLines);
    EXPECT_TRUE(lines.front().contains(HexOf(100))) << lines.front().toStdString();
    EXPECT_TRUE(lines.back().contains(HexOf(CTrafficDlg::kMaxLines + 99)))
        << lines.back().toStdString();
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

TEST_F(TrafficView, ResumeAfterALongPauseShowsTheNewestFrames) {
    m_dlg = MakeWindow();
    CTrafficDlg* view = OpenView();
    TapFromWorker(Session(), 0, 200);
    QCoreApplication::sendPostedEvents(view);
    QScrollBar* bar = view->View()->verticalScrollBar();
    bar->setValue(bar->minimum()); // the operator scrolled back to read

    view->SetPaused(true);
    const int last = 200 + CTrafficDlg::kMaxLines + 100 - 1;
    TapFromWorker(Session(), 200, CTrafficDlg::kMaxLines + 100);
    QCoreApplication::sendPostedEvents(view);
    view->SetPaused(false);
    QCoreApplication::processEvents();

    const QStringList lines = view->Lines();
    ASSERT_EQ(lines.size(), CTrafficDlg::kMaxLines);
    EXPECT_TRUE(lines.front().contains(HexOf(last - CTrafficDlg::kMaxLines + 1)))
        << lines.front().toStdString();
    EXPECT_TRUE(lines.back().contains(HexOf(last))) << lines.back().toStdString();
    // The last line is in view.
    QPlainTextEdit* text = view->View();
    const QTextBlock shown =
        text->cursorForPosition(QPoint(1, text->viewport()->height() - 2)).block();
    EXPECT_EQ(shown.blockNumber(), text->document()->blockCount() - 1)
        << shown.text().toStdString();
}

// The decoding follows the window's language; the view opens wide enough for
// a whole state reply line, as far as the screen allows.
TEST_F(TrafficView, DecodesInTheWindowsLanguageAndOpensWideEnoughForAWholeLine) {
    const Bytes reply = WholeFrame(RSP_DATA, SUBJ_STATE, {1, 1});
    for (int english : {0, 1}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        g_bEnglish = english;
        m_dlg = MakeWindow();
        CTrafficDlg* view = OpenView();
        TapWhole(Session(), FrameDirection::Received, reply);
        QCoreApplication::sendPostedEvents(view);
        ASSERT_EQ(view->Lines().size(), 1);
        const QString line = view->Lines()[0];
        EXPECT_TRUE(line.endsWith(WireLine(false, reply))) << line.toStdString();
        EXPECT_TRUE(line.contains(english ? "| data state, link 3" : "| 数据 状态, 链路 3"))
            << line.toStdString();

        // The widest lines too (a version reply, a set request): at the view's
        // own size nothing lies beyond its right edge, the decoding included.
        TapWhole(Session(), FrameDirection::Received,
                 WholeFrame(RSP_DATA, SUBJ_VERSION, {'Q', 'Z', '-', 'D', 'V', '1', '.', '0', '2'}));
        TapWhole(Session(), FrameDirection::Sent, WholeFrame(CMD_SET_STATE, SUBJ_STATE, {1, 1}));
        QCoreApplication::sendPostedEvents(view);
        QCoreApplication::processEvents();
        QPlainTextEdit* text = view->View();
        EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0)
            << "viewport " << text->viewport()->width() << ", widest line "
            << text->fontMetrics().horizontalAdvance(view->Lines()[1]);
        const int screenWidth = view->screen()->availableGeometry().width();
        EXPECT_LE(view->width(), std::max(screenWidth, 600));
        m_dlg.reset();
    }
}

// With the routine polls hidden, a switch, a changed state and a refused or
// broken reply stay among the few lines shown; the polls are only counted.
TEST_F(TrafficView, HidingRoutinePollsLeavesSwitchesAndErrorsInView) {
    g_bEnglish = 1;
    m_dlg = MakeWindow();
    CTrafficDlg* view = OpenView();
    EXPECT_FALSE(view->HidePollsBox()->isChecked()) << "everything shows until asked";
    view->HidePollsBox()->setChecked(true);

    const Bytes query = WholeFrame(CMD_QUERY, SUBJ_STATE, {});
    const Bytes stateA = WholeFrame(RSP_DATA, SUBJ_STATE, {0, 1});
    const Bytes stateB = WholeFrame(RSP_DATA, SUBJ_STATE, {1, 1});
    Bytes brokenA = stateA;
    brokenA[27] ^= 0x01;
    const auto poll = [&](const Bytes& reply, int times) {
        for (int i = 0; i < times; ++i) {
            TapWhole(Session(), FrameDirection::Sent, query);
            TapWhole(Session(), FrameDirection::Received, reply);
        }
    };
    std::thread worker([&] {
        poll(stateA, 40); // the first reply tells the state, the rest repeat it
        TapWhole(Session(), FrameDirection::Sent, WholeFrame(CMD_SET_STATE, SUBJ_STATE, {1, 1}));
        TapWhole(Session(), FrameDirection::Received, WholeFrame(RSP_SET_ACK, SUBJ_STATE, {}));
        poll(stateB, 40); // the state changed: its first reply shows
        TapWhole(Session(), FrameDirection::Received, WholeFrame(RSP_REJECT, SUBJ_STATE, {}));
        TapWhole(Session(), FrameDirection::Received, brokenA);
        poll(stateA, 3); // the device went back on its own
    });
    worker.join();
    QCoreApplication::sendPostedEvents(view);

    QStringList decodings;
    for (const QString& line : view->Lines())
        decodings << line.section(QStringLiteral(" | "), 1);
    EXPECT_EQ(decodings,
              QStringList({"data state, link 3, nonce 0, echo 0, arg 1, length 15: A<->C, host, "
                           "check ok",
                           "set state, link 3, nonce 0, echo 0, arg 1, length 15: B<->C, host, "
                           "check ok",
                           "set ack, link 3, nonce 0, echo 0, arg 1, length 15, check ok",
                           "data state, link 3, nonce 0, echo 0, arg 1, length 15: B<->C, host, "
                           "check ok",
                           "reject, link 3, nonce 0, echo 0, arg 1, length 15, check ok",
                           "data state, link 3, nonce 0, echo 0, arg 1, length 15: A<->C, host, "
                           "check bad (0x5C, should be 0x5D)",
                           "data state, link 3, nonce 0, echo 0, arg 1, length 15: A<->C, host, "
                           "check ok"}))
        << view->Lines().join('\n').toStdString();
    const int hidden = (40 + 39) + (40 + 39) + (3 + 2); // every query, every repeated reply
    EXPECT_EQ(view->HiddenLabel()->text(), QString("%1 hidden").arg(hidden));

    // Shown again, the polls come through as they are.
    view->HidePollsBox()->setChecked(false);
    std::thread more([&] { poll(stateA, 2); });
    more.join();
    QCoreApplication::sendPostedEvents(view);
    EXPECT_EQ(view->Lines().size(), 7 + 4);
}

// The box of a failed open keeps its text on its first line; the cause, with
// its fix, also waits in the traffic view, opened or not.
TEST_F(TrafficView, AFailedOpenLeavesItsCauseInTheViewAndTheBoxAsItWas) {
    const CRefusingPort refusing("127.0.71.9");
    ASSERT_TRUE(refusing.Ok());
    LinkTimings timings = LinkTimings{}.Scaled(0.05);
    timings.net.port = refusing.Port();
    m_dlg = MakeWindow({}, timings);
    EXPECT_EQ(m_dlg->TrafficView(), nullptr);

    Ctl<QLineEdit>(IDC_IP_ADDRESS)->setText(QStringLiteral("127.0.71.9"));
    Ctl<QPushButton>(IDC_BTN_NET)->click();
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text.section(QLatin1Char('\n'), 0, 0), QStringLiteral("不能打开WIFI网络"));
    CTrafficDlg* view = m_dlg->TrafficView();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->isVisible()) << "nothing opens by itself";
    ASSERT_EQ(view->Lines().size(), 1);
    EXPECT_EQ(WithoutTime(view->Lines()[0]),
              QString::fromUtf8("连接被拒绝: 127.0.71.9:%1；检查地址，以及机器的网络模块是否开启")
                  .arg(timings.net.port));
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
