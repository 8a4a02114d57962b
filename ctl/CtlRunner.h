// Runs one kx507ctl command on a headless session: opens the link, sleeps
// until the session's events bring the command's goal, and closes the link.
#pragma once

#include "connection/HeadlessSession.h"
#include "connection/StopSignal.h"
#include "ctl/Options.h"
#include "ctl/TraceTap.h"
#include "platform/Deadline.h"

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

class CCtlRunner final : public IHeadlessOwner {
public:
    // stop: asked (from a signal handler) to end the command; may be nullptr.
    // hid: the USB backend (nullptr: hidapi); not owned.
    CCtlRunner(const CtlOptions& options, const CtlEnvironment& env, std::ostream& out,
               std::ostream& err, const CStopSignal* stop, IHidBackend* hid = nullptr);
    ~CCtlRunner() override;
    CCtlRunner(const CCtlRunner&) = delete;
    CCtlRunner& operator=(const CCtlRunner&) = delete;

    int Run(); // the exit code
    // The errno of a failed write of the output, 0 while none failed. Run
    // then returned CTL_EXIT_OUTPUT.
    int OutputError() const { return m_outputError; }
    // An observer of the session's frames, installed by Run before the link
    // opens (--trace takes its place); it must outlive the runner.
    void SetFrameTap(IFrameTap* tap) { m_frameTap = tap; }

    // The commands' handlers, called by Run through the command table (the
    // link already open for those that need one).
    int RunCodes();
    int RunDoctor();
    int RunVersion();
    int RunStatus();
    int RunSwitch();
    int RunToggle();
    int RunWatch();

private:
    enum class Outcome { Done, Closed, Timeout, Interrupted, OutputFailed };

    int SwitchToward(int target); // -1: the other path
    bool Open();
    // Dispatches the session's events until done() holds, the link closes,
    // the stop is asked or (bounded) the command's deadline passes.
    Outcome Pump(const std::function<bool()>& done, bool bounded);
    int Finish(Outcome outcome);

    // The session's events.
    void OnVersion(int verdict) override;
    void OnStateChanged(int path, bool host) override;
    void OnSwitched(int path) override;
    void OnStateReport(int path, bool host) override;
    void OnClosed(CloseReason reason, const std::string& message) override;
    void OnBox(const std::string& caption, const std::string& text) override;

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
    const CStopSignal* m_stop;
    IHidBackend* m_hid;
    Deadline m_deadline = Deadline::Never();
    int m_outputError = 0;

    std::unique_ptr<CTraceTap> m_traceTap;
    IFrameTap* m_frameTap = nullptr;
    std::unique_ptr<CHeadlessSession> m_session;

    bool m_closed = false; // the link closed by itself
    bool m_verdictSeen = false;
    bool m_switched = false;
    bool m_reported = false; // the answer to a state query came
    bool m_watching = false;
    int m_reportedPath = 0;
    bool m_reportedHost = true;
};
