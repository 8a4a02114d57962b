// The application: answers the registration switches, resets the device
// state and runs the main window modally; the process ends when it closes.
#pragma once

#include "CommandLine.h"

#include "connection/LinkController.h"
#include "platform/Win32Types.h"

#include <string>
#include <vector>

class CSwitcherApp {
public:
    // timings and hid are handed to the window (tests); defaults for the program.
    explicit CSwitcherApp(const LinkTimings& timings = LinkTimings{}, IHidBackend* hid = nullptr);

    // Always FALSE, also after a normal run: the caller then ends the process
    // with ExitInstance's code. argc and argv must outlive the call (Qt keeps
    // them) and argv[0] is the program path.
    BOOL InitInstance(int& argc, char** argv);
    // 0, also after --help and --version; 1 when there was no display.
    int ExitInstance();

    RegSwitch SwitchFound() const { return m_switch; }
    bool WindowRan() const { return m_bWindowRan; }

    // The device address the window starts with; a valid --ip replaces it.
    std::string m_strIpAddress = kDefaultIpAddress;

private:
    LinkTimings m_timings;
    IHidBackend* m_hid;
    RegSwitch m_switch = RegSwitch::None;
    bool m_bWindowRan = false;
    int m_nExitCode = 0; // 1: no display to open the window on
};
