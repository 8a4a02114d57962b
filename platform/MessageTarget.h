// How the protocol and the link workers talk to the window: they post, never
// call. The window posts itself a Qt event; tests and the command-line tool
// record into a queue.
#pragma once

#include "Win32Types.h"

#include <atomic>
#include <string>

inline constexpr UINT WM_DEVICE_STATE = WM_USER + 110;   // 0x46E
inline constexpr UINT WM_LINK_ERROR = WM_USER + 112;     // 0x470
inline constexpr UINT WM_VERSION_RESULT = WM_USER + 116; // 0x474

enum class BoxIcon { Warning, Stop };

class IMessageTarget {
public:
    virtual ~IMessageTarget() = default;
    // Asynchronous: must return at once, from any thread.
    virtual void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    // A message box that a worker wants shown; the window shows it later on
    // its own thread. Also asynchronous.
    virtual void PostBox(const std::string& caption, const std::string& text, BoxIcon icon) = 0;
    // A reply was accepted: `command` its reply code, `subject` its subject,
    // `queued` whether it answered a queued request (which left the queue).
    // Called by the link worker with its session's m_csComm held: must return at once and
    // take no lock the owner may hold while waiting for a worker. Owners
    // without a window wait on these instead of looking for them; the window
    // has no use for them.
    virtual void OnReply(BYTE /*command*/, BYTE /*subject*/, bool /*queued*/) {}
};
