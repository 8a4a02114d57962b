#include "SwitcherApp.h"

#include "AppHooks.h"
#include "QtTranslation.h"
#include "SwitcherDlg.h"

#include "connection/OperatorTexts.h"
#include "links/DeviceMonitor.h"
#include "links/NetPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "protocol/VersionInfo.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

void ExitOnFatalMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "kx507: %s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fflush(stderr);
        std::_Exit(1);
    }
}

} // namespace

CSwitcherApp::CSwitcherApp(const LinkTimings& timings, IHidBackend* hid)
    : m_timings(timings), m_hid(hid) {}

BOOL CSwitcherApp::InitInstance(int& argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);

    // There is no COM server on this platform: a registration switch only ends
    // the program, without a window and without touching anything.
    m_switch = ScanRegistrationSwitch(JoinCommandLine(args));
    if (m_switch != RegSwitch::None)
        return FALSE;

#if defined(KX507_ENGLISH_BUILD)
    g_bEnglish = 1;
#endif
    const RunOptions options = ParseRunOptions(args);
    if (options.english)
        g_bEnglish = *options.english;
    if (options.help) {
        std::fputs(UsageText(g_bEnglish != 0, m_strIpAddress).c_str(), stdout);
        return FALSE;
    }
    if (options.version) {
        // Three version texts: this build's, the title's and About's.
        const std::string which = Tr(
            std::string("本程序的版本 " KX507_VERSION_TEXT "；窗口标题中的 ") + kSoftwareVersion +
                " 是机器版本检查所用的软件版本；“关于”中的 KX507 1.0 是产品版本\n",
            std::string("release " KX507_VERSION_TEXT " of this program; the window's title "
                        "shows ") +
                kSoftwareVersion +
                ", the software version the switcher's version check uses; About shows "
                "KX507 1.0, the product's version\n");
        std::fputs(("kx507 " KX507_VERSION_TEXT "\n" + which).c_str(), stdout);
        return FALSE;
    }
    for (const std::string& problem : options.problems)
        std::fprintf(stderr, "kx507: ignored: %s\n", problem.c_str());
    if (options.ipAddress)
        m_strIpAddress = *options.ipAddress;

    if (!args.empty())
        SetAppName(AppNameFromProgramPath(QString::fromLocal8Bit(args[0].c_str())));

    // Tests bring their own QApplication; the program makes it here, after the
    // switch scan, so the switches need no display.
    std::unique_ptr<QApplication> ownApp;
    if (!QApplication::instance()) {
        if (!DisplayAvailable(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                              std::getenv("WAYLAND_DISPLAY"))) {
            std::fputs(NoDisplayText(g_bEnglish != 0).c_str(), stderr);
            m_nExitCode = 1;
            return FALSE;
        }
        // A display that is named but cannot be reached ends Qt's start with
        // a fatal message and abort(): end with the message and an exit code.
        QtMessageHandler previous = qInstallMessageHandler(ExitOnFatalMessage);
        ownApp = std::make_unique<QApplication>(argc, argv);
        qInstallMessageHandler(previous);
    }
    // Gone before the application object, like the window.
    const std::unique_ptr<QTranslator> qtTexts = InstallQtTranslation(g_bEnglish != 0);

    {
        CSwitcherDlg dlg(m_timings, m_hid); // with a fresh session
        dlg.SetIpAddress(m_strIpAddress);
        dlg.SetDeviceMonitor(MakeUdevMonitor());
        m_bWindowRan = true;
        RunModal(dlg);
    } // the window (and a link still open) is gone before Qt is
    return FALSE;
}

int CSwitcherApp::ExitInstance() {
    return m_nExitCode;
}
