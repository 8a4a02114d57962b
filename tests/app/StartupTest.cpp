// Start-up: the registration switches end the program without a window; a
// normal start runs the window modally with the options of the command line.
#include "AppTestSupport.h"

#include "app/SwitcherApp.h"
#include "connection/OperatorTexts.h"
#include "controls/BitButton.h"
#include "links/NetPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>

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
    {
        std::lock_guard<CCriticalSection> lock(g_csComm);
        g_byCurState[0] = 1; // left over: start-up resets the device state
        g_byCurState[1] = 0;
    }
    QString ip;
    QString portLabel;
    int face = -1;
    m_onModal = [&](QDialog& d) {
        auto* dlg = qobject_cast<CSwitcherDlg*>(&d);
        ASSERT_NE(dlg, nullptr);
        ip = dlg->findChild<QLineEdit*>(QString::number(IDC_IP_ADDRESS))->text();
        portLabel = dlg->findChild<QLabel*>(QString::number(IDC_LBL_PORT))->text();
        face = dlg->findChild<CBitButton*>(QString::number(IDC_BTN_SWITCH))->GetState();
    };
    EXPECT_EQ(Run({"/usr/bin/kx507", "--ip=127.0.7.7", "--lang=en", "extra", "-RegServer", "x"}),
              FALSE);
    EXPECT_TRUE(m_app.WindowRan());
    ASSERT_EQ(m_modalTitles, QStringList{"DA-RI1.01"});
    EXPECT_EQ(ip, "127.0.7.7");
    EXPECT_EQ(portLabel, "COM");
    EXPECT_EQ(face, 0);
    EXPECT_EQ(AppName(), "kx507"); // program file name without folder or extension
    {
        std::lock_guard<CCriticalSection> lock(g_csComm);
        EXPECT_EQ(g_byCurState[1], 1);
        EXPECT_EQ(g_nLinkKind, 0);
    }
    // The window is gone once the run returns.
    EXPECT_EQ(g_pMainDlg.load(), nullptr);
    EXPECT_EQ(m_app.ExitInstance(), 0);
}

TEST_F(Startup, UnusableOptionsAreIgnored) {
    g_strIpAddress = "127.0.0.1";
    QString ip;
    QString portLabel;
    m_onModal = [&](QDialog& d) {
        ip = d.findChild<QLineEdit*>(QString::number(IDC_IP_ADDRESS))->text();
        portLabel = d.findChild<QLabel*>(QString::number(IDC_LBL_PORT))->text();
    };
    Run({"/tmp/kx507.bin", "--ip=999.1.1.1", "--lang=xx"});
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(portLabel, "端口：");
    EXPECT_EQ(AppName(), "kx507");
}

#if defined(KX507_APP_PATH)
// The real program: a switch ends it at once with exit code 0, without a
// display or a window (a window would block until the bound).
TEST(StartupProcess, SwitchExitsWithCodeZero) {
    for (const char* sw : {"-RegServer", "/UnregServer"}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(KX507_APP_PATH), {QString::fromLatin1(sw)});
        ASSERT_TRUE(p.waitForStarted(5000));
        const bool finished = p.waitForFinished(10000);
        if (!finished) {
            p.kill();
            p.waitForFinished(2000);
        }
        EXPECT_TRUE(finished) << sw << ": the program showed a window";
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << sw;
    }
}
#endif

} // namespace
