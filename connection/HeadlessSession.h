// One switcher driven without a window, for the command-line tool and the
// bridge alike: opens and closes the link on the connection control, hands
// the link workers' messages to it on the owner's thread, and tells the
// owner what happened as events (the version verdict, online, a state the
// device reported, the acknowledgement of a switch, why the link closed).
// The owner sleeps in Dispatch until a message, its stop descriptor or its
// own deadline: nothing is found by looking every so often.
#pragma once

#include "connection/HeadlessView.h"
#include "connection/LinkController.h"
#include "connection/LinkEnvironment.h"
#include "connection/MessageQueue.h"
#include "platform/Deadline.h"

#include <chrono>
#include <memory>
#include <string>

// Why the link is not (or no longer) open. One reason for every way it ends.
enum class CloseReason {
    None,          // open, or never opened
    BadTarget,     // a port name or address the link would refuse: nothing was tried
    OpenFailed,    // the port, device or connection could not be opened
    Version,       // the device's version is incompatible or unrecognised
    Slave,         // the unit works as slave (at connect or later)
    Lost,          // the link gave up: no answer, a pulled cable, a stopped module
    ClosedByOwner, // Close
};
// "address", "open", "version", "slave", "lost", "closed"; "" for None.
const char* CloseReasonName(CloseReason reason);

// The links' times for owners without a window: the program's own pacing and
// time-outs (scaled by the testing aid), without the pauses the window's
// Close makes after stopping a worker, which serve only a window that may be
// reopened at once. The worker is still stopped at a frame boundary and the
// serial line's settings are put back.
LinkTimings HeadlessLinkTimings(const LinkEnvironment& env);

// What the session tells its owner, on the owner's thread, from Dispatch.
class IHeadlessOwner {
public:
    virtual ~IHeadlessOwner() = default;
    // The device's version verdict on an open link (before a refusal closes it).
    virtual void OnVersion(int /*verdict*/) {}
    // Version accepted and the device's first state report handled.
    virtual void OnOnline() {}
    // While online: the device reported another path or role.
    virtual void OnStateChanged(int /*path*/, bool /*host*/) {}
    // The device acknowledged the switch asked by SwitchTo.
    virtual void OnSwitched(int /*path*/) {}
    // The answer to QueryState: the state the device reported.
    virtual void OnStateReport(int /*path*/, bool /*host*/) {}
    // The link closed by itself (not by Close); Reason() and Message() say why.
    virtual void OnClosed(CloseReason /*reason*/, const std::string& /*message*/) {}
    // A box a link worker wanted shown (a failed port setting, ...).
    virtual void OnBox(const std::string& /*caption*/, const std::string& /*text*/) {}
    // A message the owner posted itself with Post.
    virtual void OnOwnerMessage(UINT /*message*/, WPARAM /*wParam*/) {}
};

enum class SwitchResult {
    Started,    // the device will be asked; OnSwitched follows its acknowledgement
    AlreadySet, // the wanted path is that path already: nothing is sent
    Offline,    // not online (opening, closed or lost): nothing changed
};

class CHeadlessSession {
public:
    // hid: the USB backend (nullptr: hidapi); not owned.
    CHeadlessSession(IHeadlessOwner& owner, const LinkTimings& timings, IHidBackend* hid = nullptr);
    ~CHeadlessSession(); // closes the link
    CHeadlessSession(const CHeadlessSession&) = delete;
    CHeadlessSession& operator=(const CHeadlessSession&) = delete;

    // Opens the link of `kind` (LINK_SERIAL port name, LINK_USB, LINK_NET
    // IPv4 address) and queues the version check. False with Reason() and
    // Message() set when it cannot be opened; the owner is not called then.
    bool Open(int kind, const std::string& target);
    // Closes an open link (reason ClosedByOwner); nothing is posted to the owner.
    void Close();

    // Waits until one message arrived (and dispatches it), the stop
    // descriptor turned readable, or the deadline passed. True when a message
    // was dispatched.
    bool Dispatch(const Deadline& until);
    // Dispatches everything already posted, without waiting.
    void DispatchPending();
    // Wakes Dispatch with a message of the owner's own, from any thread.
    void Post(UINT message, WPARAM wParam = 0);
    // A descriptor whose readiness ends every wait (the owner's stop signal).
    void SetStopFd(int fd) { m_stopFd = fd; }
    // The observer of this device's frames (nullptr: none); set it while no
    // link is open. It must outlive the session or be removed first.
    void SetFrameTap(IFrameTap* tap) { m_controller->m_session.SetFrameTap(tap); }

    SwitchResult SwitchTo(int path);
    SwitchResult Toggle();
    // Asks the device for its state once more; OnStateReport follows.
    bool QueryState();

    bool IsOpen() const;
    bool Online() const { return m_online; }
    // When the device last answered on the open link (the epoch: not yet).
    std::chrono::system_clock::time_point LastReply() const { return m_lastReply; }
    bool SwitchPending() const { return m_switching; }
    CloseReason Reason() const { return m_reason; }
    // Whether the device answered anything since the link opened.
    bool Answered() const { return m_answered; }
    const std::string& Message() const { return m_message; }
    // Why the last open failed (a target the link does not take, or the
    // link's own cause), with the fix where there is one; empty when nothing
    // was refused or no cause is known.
    const std::string& Cause() const { return m_cause; }
    int Verdict() const { return m_verdict; }

    // What the device last told about itself.
    std::string VersionText() const;
    bool VersionHost() const;
    void ReportedState(int& path, bool& host) const; // last exchanged with the device
    void ShownState(int& path, bool& host) const;    // shown and wanted

private:
    void Handle(const QueuedMessage& message);
    void OnReply(BYTE command, LPARAM subjectAndFlags);
    void Closed(UINT message);

    IHeadlessOwner& m_owner;
    CMessageQueue m_queue;
    CHeadlessView m_view;
    std::unique_ptr<CLinkController> m_controller;
    int m_stopFd = -1;

    bool m_online = false;
    std::chrono::system_clock::time_point m_lastReply{};
    bool m_switching = false;
    bool m_querying = false;
    bool m_answered = false;
    int m_verdict = 0;
    CloseReason m_reason = CloseReason::None;
    std::string m_message;
    std::string m_cause; // of the last failed open
};
