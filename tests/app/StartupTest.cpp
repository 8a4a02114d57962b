// Start-up: the registration switches end the program without a window; a
// normal start runs the window modally with the options of the command line.
#include "AppTestSupport.h"

#include "app/CommandLine.h"
#include "app/SwitcherApp.h"
#include "connection/OperatorTexts.h"
#include "controls/BitButton.h"
#include "links/NetPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "tests/ctl/ChildProcess.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <mutex>

namespace {

class Startup : public AppFixture {
protected:
    // Runs InitInstance on a copy of the arguments, as main() would.
    BOOL Run(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        return m_app.InitInstance(argc, argv.data());
    }
    void SetUp() override {
        AppFixture::SetUp();
        // Nothing in the tests may reach the program's private default address.
        m_app.m_strIpAddress = "127.0.0.1";
    }
    CSwitcherApp m_app{FastTimings()};
};

TEST_F(Startup, RegistrationSwitchEndsWithoutWindow) {
    for (const char* sw : {"-RegServer", "/unregserver", "-UNREGSERVER"}) {
        m_modalTitles.clear();
        CSwitcherApp app(FastTimings());
        std::string prog = "/opt/kx-507/kx507";
        std::string arg = sw;
        char* argv[] = {prog.data(), arg.data(), nullptr};
        int argc = 2;
        EXPECT_EQ(app.InitInstance(argc, argv), FALSE);
        EXPECT_NE(app.SwitchFound(), RegSwitch::None) << sw;
        EXPECT_FALSE(app.WindowRan()) << sw;
        EXPECT_TRUE(m_modalTitles.empty()) << sw;
        EXPECT_EQ(app.ExitInstance(), 0);
    }
}

TEST_F(Startup, NormalStartRunsTheWindowModallyAndReturns) {
    QString ip;
    std::vector<int> session; // path, host flag, link kind, the window is the target
    QString portLabel;
    int face = -1;
    QString okText;
    m_onModal = [&](QDialog& d) {
        okText = QMessageBox(QMessageBox::Warning, "", "", QMessageBox::Ok)
                     .button(QMessageBox::Ok)
                     ->text();
        auto* dlg = qobject_cast<CSwitcherDlg*>(&d);
        ASSERT_NE(dlg, nullptr);
        ip = dlg->findChild<QLineEdit*>(QString::number(IDC_IP_ADDRESS))->text();
        portLabel = dlg->findChild<QLabel*>(QString::number(IDC_LBL_PORT))->text();
        face = dlg->findChild<CBitButton*>(QString::number(IDC_BTN_SWITCH))->GetState();
        CSession& s = dlg->Controller().m_session;
        std::lock_guard<CCriticalSection> lock(s.m_csComm);
        session = {s.m_byCurState[0], s.m_byCurState[1], s.m_nLinkKind,
                   s.m_pMainDlg.load() == static_cast<IMessageTarget*>(dlg) ? 1 : 0};
    };
    EXPECT_EQ(Run({"/usr/bin/kx507", "--ip=127.0.7.7", "--lang=en", "extra", "-RegServer", "x"}),
              FALSE);
    EXPECT_TRUE(m_app.WindowRan());
    ASSERT_EQ(m_modalTitles, QStringList{"DA-RI1.01"});
    EXPECT_EQ(ip, "127.0.7.7");
    EXPECT_EQ(portLabel, "COM");
    EXPECT_EQ(okText, "OK");
    EXPECT_EQ(face, 0);
    EXPECT_EQ(AppName(), "kx507"); // program file name without folder or extension
    // The window starts with a fresh session of its own: path A<->C, host, no link.
    EXPECT_EQ(session, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(m_app.ExitInstance(), 0);
}

TEST_F(Startup, UnusableOptionsAreIgnored) {
    QString ip;
    QString portLabel;
    QString okText;
    QStringList menu;
    m_onModal = [&](QDialog& d) {
        ip = d.findChild<QLineEdit*>(QString::number(IDC_IP_ADDRESS))->text();
        portLabel = d.findChild<QLabel*>(QString::number(IDC_LBL_PORT))->text();
        // Qt's own texts follow the window's language.
        okText = QMessageBox(QMessageBox::Warning, "", "", QMessageBox::Ok)
                     .button(QMessageBox::Ok)
                     ->text();
        std::unique_ptr<QMenu> context(
            d.findChild<QLineEdit*>(QString::number(IDC_IP_ADDRESS))->createStandardContextMenu());
        for (QAction* a : context->actions())
            menu << a->text();
    };
    Run({"/tmp/kx507.bin", "--ip=999.1.1.1", "--lang=xx"});
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(portLabel, "端口：");
    EXPECT_EQ(okText, "确定") << "scripts/deps.sh installs qt6-translations-l10n";
    EXPECT_TRUE(menu.join(QChar(0x7C)).contains("复制(&C)"))
        << menu.join(QChar(0x7C)).toStdString();
    // Gone with the window: later windows of this process start from Qt's English.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), "OK");
    EXPECT_EQ(AppName(), "kx507");
}

#if defined(KX507_APP_PATH)
// Runs the real program with the arguments; the display variables are emptied
// (which counts as unset) and `display` ("NAME=VALUE" entries) put in their
// place.
ChildResult RunProgram(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& display, std::chrono::milliseconds bound) {
    std::vector<std::string> env{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    env.insert(env.end(), display.begin(), display.end());
    return RunChild(KX507_APP_PATH, arguments, env, bound);
}

const std::vector<std::string> kOffscreen{"QT_QPA_PLATFORM=offscreen"};
const std::vector<std::string> kNoDisplay{};

// The real program: a switch ends it at once with exit code 0, without a
// display or a window.
TEST(StartupProcess, SwitchExitsWithCodeZero) {
    for (const char* sw : {"-RegServer", "/UnregServer"}) {
        const ChildResult run = RunProgram({sw}, kOffscreen, std::chrono::seconds(20));
        EXPECT_TRUE(run.exited) << sw;
        EXPECT_EQ(run.exitCode, 0) << sw;
    }
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> display;
    const char* firstLine; // what standard output begins with
    const char* mentions;  // and holds further on
};

class StartupUsage : public ::testing::TestWithParam<UsageCase> {};

// --help and --version answer on standard output and end with 0, before any
// display is needed, in the language chosen on the line.
TEST_P(StartupUsage, AnswersWithoutAWindow) {
    const UsageCase& c = GetParam();
    const ChildResult run = RunProgram(c.args, c.display, std::chrono::seconds(20));
    EXPECT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.out.rfind(c.firstLine, 0), 0u) << run.out;
    EXPECT_NE(run.out.find(c.mentions), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupUsage,
    ::testing::Values(
        UsageCase{"HelpWithoutDisplay",
                  {"--help", "--lang=en"},
                  kNoDisplay,
                  "Usage: kx507 ",
                  "--ip=ADDRESS"},
        UsageCase{
            "HelpOnADisplay", {"--lang=en", "--help"}, kOffscreen, "Usage: kx507 ", "--lang=zh|en"},
        UsageCase{
            "ShortHelpInChinese", {"--lang=zh", "-h"}, kNoDisplay, "用法: kx507 ", "--version"},
        UsageCase{
            "VersionWithoutDisplay", {"--version"}, kNoDisplay, "kx507 " KX507_VERSION_TEXT, "\n"},
        // The build's version first, then which of the window's texts is which.
        UsageCase{"VersionSaysWhichTextIsWhich",
                  {"--lang=en", "--version"},
                  kNoDisplay,
                  "kx507 " KX507_VERSION_TEXT "\nrelease " KX507_VERSION_TEXT " of this program",
                  "title shows DA-RI1.01, the software version the switcher's version check uses; "
                  "About shows KX507 1.0, the product's version\n"},
        UsageCase{"VersionSaysWhichTextIsWhichInChinese",
                  {"--lang=zh", "--version"},
                  kNoDisplay,
                  "kx507 " KX507_VERSION_TEXT "\n本程序的版本",
                  "窗口标题中的 DA-RI1.01 是机器版本检查所用的软件版本；“关于”中的 KX507 1.0 "
                  "是产品版本\n"}),
    [](const auto& p) { return std::string(p.param.name); });

struct NoDisplayCase {
    const char* name;
    std::vector<std::string> display;
    const char* says;
};

class StartupNoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

// Without a display the program says so and ends with 1, not by abort().
TEST_P(StartupNoDisplay, SaysSoAndExitsWithoutACore) {
    const NoDisplayCase& c = GetParam();
    const ChildResult run = RunProgram({"--lang=en"}, c.display, std::chrono::seconds(30));
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupNoDisplay,
    ::testing::Values(NoDisplayCase{"NothingSet", kNoDisplay, "no display"},
                      NoDisplayCase{
                          "X11PlatformWithoutDisplay", {"QT_QPA_PLATFORM=xcb"}, "no display"},
                      // Named, but nothing listens there.
                      NoDisplayCase{"UnreachableDisplay", {"DISPLAY=:7531"}, "kx507: "}),
    [](const auto& p) { return std::string(p.param.name); });

struct DisplayCase {
    const char* platform;
    const char* display;
    const char* wayland;
    bool available;
};

TEST(StartupDisplay, IsFoundThroughThePlatformsVariable) {
    const DisplayCase cases[] = {
        {nullptr, nullptr, nullptr, false},    {"", "", "", false},
        {nullptr, ":0", nullptr, true},        {nullptr, nullptr, "wayland-0", true},
        {"xcb", nullptr, "wayland-0", false},  {"xcb", ":1", nullptr, true},
        {"wayland", ":0", nullptr, false},     {"wayland-egl", nullptr, "w", true},
        {"offscreen", nullptr, nullptr, true}, {"vnc:size=800x600", nullptr, nullptr, true},
        {"wayland;xcb", ":0", nullptr, true},  {"wayland;xcb", nullptr, nullptr, false},
        {"xcb:nograb", ":0", nullptr, true},
    };
    for (const DisplayCase& c : cases)
        EXPECT_EQ(DisplayAvailable(c.platform, c.display, c.wayland), c.available)
            << (c.platform ? c.platform : "(unset)") << " " << (c.display ? c.display : "-") << " "
            << (c.wayland ? c.wayland : "-");
}
#endif

} // namespace
