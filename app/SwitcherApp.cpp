#include "SwitcherApp.h"

#include "AppHooks.h"
#include "QtTranslation.h"
#include "SwitcherDlg.h"

#include "connection/OperatorTexts.h"
#include "links/DeviceMonitor.h"
#include "links/NetPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"

#include <QApplication>

#include <cstdio>
#include <memory>
#include <mutex>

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
    for (const std::string& problem : options.problems)
        std::fprintf(stderr, "kx507: ignored: %s\n", problem.c_str());
    if (options.english)
        g_bEnglish = *options.english;
    if (options.ipAddress)
        m_strIpAddress = *options.ipAddress;

    if (!args.empty())
        SetAppName(AppNameFromProgramPath(QString::fromLocal8Bit(args[0].c_str())));

    // Tests bring their own QApplication; the program makes it here, after the
    // switch scan, so the switches need no display.
    std::unique_ptr<QApplication> ownApp;
    if (!QApplication::instance())
        ownApp = std::make_unique<QApplication>(argc, argv);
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
    return 0;
}
