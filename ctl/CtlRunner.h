// Runs one kx507ctl command on the connection control: opens the link, lets
// the control's sequences run while its own loop hands the posted messages
// over, watches the shared state for the command's goal, and closes the link.
#pragma once

#include "connection/HeadlessView.h"
#include "connection/LinkController.h"
#include "connection/MessageQueue.h"
#include "ctl/Options.h"
#include "ctl/TraceTap.h"
#include "platform/Deadline.h"

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

enum CtlExitCode : int {
    CTL_EXIT_DONE = 0,
    CTL_EXIT_USAGE = 1,
    CTL_EXIT_OPEN = 2,
    CTL_EXIT_VERSION = 3,
    CTL_EXIT_SLAVE = 4,
    CTL_EXIT_LOST = 5,
    CTL_EXIT_DOCTOR_FOUND = 6, // doctor: something keeps a link from opening
    CTL_EXIT_OUTPUT = 74,      // the output could not be written (EX_IOERR)
};

// The links' times for the tool: the program's own pacing and time-outs
// (scaled by the testing aid), without the pauses the window's Close makes
// after stopping a worker. The worker is stopped at a frame boundary all the
// same, and the serial line's settings are put back.
LinkTimings CtlLinkTimings(const CtlEnvironment& env);

class CCtlRunner {
public:
    // stop: set (from a signal handler) to end the command; may be nullptr.
    // hid: the USB backend (nullptr: hidapi); not owned.
    CCtlRunner(const CtlOptions& options, const CtlEnvironment& env, std::ostream& out,
               std::ostream& err, const std::atomic<bool>* stop, IHidBackend* hid = nullptr);
    ~CCtlRunner();
    CCtlRunner(const CCtlRunner&) = delete;
    CCtlRunner& operator=(const CCtlRunner&) = delete;

    int Run(); // the exit code
    // The errno of a failed write of the output, 0 while none failed. Run
    // then returned CTL_EXIT_OUTPUT.
    int OutputError() const { return m_outputError; }
    // An observer of the session's frames, installed by Run before the link
    // opens (--trace takes its place); it must outlive the runner.
    void SetFrameTap(IFrameTap* tap) { m_frameTap = tap; }

private:
    enum class Outcome { Done, Closed, Timeout, Interrupted, OutputFailed };

    int RunCodes();
    int RunVersion();
    int RunStatus();
    int RunSwitch(int target);
    int RunWatch();
    bool Open();
    Outcome Pump(const std::function<bool()>& done, bool bounded);
    bool DrainOne(int timeoutMs); // true when a message closed the link
    void Handle(const QueuedMessage& message);
    int Finish(Outcome outcome);
    bool StateKnown(); // connected and the state query answered
    void ReadReportedState(int& path, bool& host);

    void PrintState(int path, bool host, int changed); // changed: -1 not printed
    void PrintVersion(const std::string& version, int verdict, bool host);
    // cause: why, with the fix where there is one (a failed open's).
    void PrintError(const char* kind, int exitCode, const std::string& message,
                    const std::string& target = {}, const std::string& cause = {});
    const char* CommandName() const;
    void Emit(const std::string& line); // one line of output; records a failure

    CtlOptions m_options;
    CtlEnvironment m_env;
    std::ostream& m_out;
    std::ostream& m_err;
    const std::atomic<bool>* m_stop;
    IHidBackend* m_hid;
    Deadline m_deadline = Deadline::Never();
    int m_outputError = 0;

    CMessageQueue m_queue;
    CHeadlessView m_view;
    std::unique_ptr<CTraceTap> m_traceTap;
    IFrameTap* m_frameTap = nullptr;
    std::unique_ptr<CLinkController> m_controller;

    // Why the control closed the link while a message was handled.
    bool m_closed = false;
    const char* m_closeKind = "";
    int m_closeExit = CTL_EXIT_LOST;
    std::string m_closeMessage;
    int m_verdict = 0;
    bool m_verdictSeen = false;
};
