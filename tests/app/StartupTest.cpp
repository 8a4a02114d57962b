// Start-up: the registration switches end the program without a window; a
// normal start runs the window modally with the options of the command line.
#include "AppTestSupport.h"

#include "app/SwitcherApp.h"
#include "connection/OperatorTexts.h"
#include "controls/BitButton.h"
#include "links/NetPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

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
// Runs the real program with one argument, without a display; the exit code,
// or -1 when it had not ended after `bound` (it then showed a window) and was
// killed. fork and execve directly: QProcess's own process start is invisible
// to ThreadSanitizer and spoils its view of the threads afterwards.
int RunProgram(const char* argument, std::chrono::milliseconds bound) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            env.emplace_back(*e);
    }
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = KX507_APP_PATH;
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};

    const pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    if (pid < 0)
        return -2;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// The real program: a switch ends it at once with exit code 0, without a
// display or a window.
TEST(StartupProcess, SwitchExitsWithCodeZero) {
    for (const char* sw : {"-RegServer", "/UnregServer"})
        EXPECT_EQ(RunProgram(sw, std::chrono::seconds(20)), 0) << sw;
}
#endif

} // namespace
