#include "CtlRunner.h"

#include "ctl/CtlCommands.h"
#include "ctl/CtlOutput.h"
#include "ctl/CtlTexts.h"
#include "ctl/Doctor.h"
#include "ctl/TraceTap.h"
#include "platform/Language.h"
#include "protocol/FrameBuffers.h"
#include "protocol/VersionInfo.h"

#include <algorithm>
#include <ostream>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

} // namespace

CCtlRunner::CCtlRunner(const CtlOptions& options, const CtlEnvironment& env, std::ostream& out,
                       std::ostream& err, const CStopSignal* stop, IHidBackend* hid)
    : m_options(options), m_env(env), m_out(out), m_err(err), m_stop(stop), m_hid(hid) {}

CCtlRunner::~CCtlRunner() {
    // The session stops any worker first; only then may the tap go.
    m_session.reset();
}

const char* CCtlRunner::CommandName() const {
    return CtlCommandName(m_options.command);
}

void CCtlRunner::Emit(const std::string& line) {
    if (m_outputError != 0)
        return;
    int error = 0;
    if (!WriteAll(m_out, line + '\n', error))
        m_outputError = error;
}

int CCtlRunner::Run() {
    g_bEnglish = m_options.english ? 1 : 0;
    const CtlCommandSpec* command = FindCtlCommand(m_options.command);
    if (command == nullptr)
        return CTL_EXIT_USAGE;
    if (!command->needsLink)
        return (this->*command->run)();

    LinkTimings timings = HeadlessLinkTimings(m_env);
    if (m_options.netPort != 0)
        timings.net.port = m_options.netPort;
    m_session = std::make_unique<CHeadlessSession>(*this, timings, m_hid);
    if (m_stop != nullptr)
        m_session->SetStopFd(m_stop->Fd());
    m_session->SetFrameTap(m_frameTap);
    if (m_options.trace) {
        m_traceTap = std::make_unique<CTraceTap>(STDERR_FILENO);
        m_session->SetFrameTap(m_traceTap.get());
    }
    m_deadline = Deadline(std::chrono::duration_cast<Deadline::Clock::duration>(
        std::chrono::duration<double>(m_options.timeoutSeconds)));
    if (!Open())
        return CTL_EXIT_OPEN;
    return (this->*command->run)();
}

int CCtlRunner::RunDoctor() {
    const DoctorReport report = Diagnose(SystemRoots{});
    const int code = report.Blocked() ? CTL_EXIT_DOCTOR_FOUND : CTL_EXIT_DONE;
    const std::string text = m_options.json ? DoctorJson(report, code) + '\n' : DoctorText(report);
    int error = 0;
    if (!WriteAll(m_out, text, error)) {
        m_outputError = error;
        return CTL_EXIT_OUTPUT;
    }
    return code;
}

int CCtlRunner::RunCodes() {
    for (int i = 0; i < kCommandCodeCount; ++i) {
        const CommandCode& c = kCommandCodes[i];
        const char* item = Tr(c.itemZh, c.itemEn);
        if (m_options.json) {
            Json line = {{"command", "codes"},
                         {"index", i},
                         {"item", item},
                         {"code", c.code},
                         {"return", c.returnCode}};
            if (c.legend)
                line["legend"] = CommandLegendText();
            Emit(JsonLine(line));
        } else {
            std::string text = std::string(item) + "\n  " + CodeLabel() + c.code + "\n  " +
                               ReturnLabel() + c.returnCode;
            if (c.legend)
                text += "\n  " + CommandLegendText();
            Emit(text);
        }
    }
    return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_DONE;
}

bool CCtlRunner::Open() {
    if (m_session->Open(LinkKindOf(m_options.link), m_options.target))
        return true;
    PrintError(CloseReasonName(m_session->Reason()), CTL_EXIT_OPEN, m_session->Message(),
               m_options.target, // empty for a kind that takes none
               m_session->Cause());
    return false;
}

void CCtlRunner::OnBox(const std::string& caption, const std::string& text) {
    // A box a link worker wanted shown (a failed port setting). A box
    // without a caption of its own carries only its text.
    if (m_options.json) {
        Json line = {{"command", CommandName()}};
        if (!caption.empty())
            line["box"] = caption;
        line["message"] = text;
        Emit(JsonLine(line));
    } else {
        m_err << BoxLine(caption, text) << '\n' << std::flush;
    }
}

void CCtlRunner::OnVersion(int verdict) {
    m_verdictSeen = true;
    if (m_options.command == CtlCommand::Version)
        PrintVersion(m_session->VersionText(), verdict, m_session->VersionHost());
}

void CCtlRunner::OnStateChanged(int path, bool host) {
    if (m_watching)
        PrintState(path, host, -1);
}

void CCtlRunner::OnSwitched(int) {
    m_switched = true;
}

void CCtlRunner::OnStateReport(int path, bool host) {
    m_reported = true;
    m_reportedPath = path;
    m_reportedHost = host;
}

void CCtlRunner::OnClosed(CloseReason, const std::string&) {
    m_closed = true;
}

CCtlRunner::Outcome CCtlRunner::Pump(const std::function<bool()>& done, bool bounded) {
    for (;;) {
        // Everything already posted first: a message can close the link.
        m_session->DispatchPending();
        if (m_closed)
            return Outcome::Closed;
        if (m_outputError != 0)
            return Outcome::OutputFailed;
        if (done())
            return Outcome::Done;
        if (m_stop != nullptr && m_stop->Requested())
            return Outcome::Interrupted;
        if (bounded && m_deadline.Expired())
            return Outcome::Timeout;
        m_session->Dispatch(bounded ? m_deadline : Deadline::Never());
    }
}

int CCtlRunner::Finish(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:
        m_session->Close();
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_DONE;
    case Outcome::OutputFailed:
        m_session->Close();
        return CTL_EXIT_OUTPUT;
    case Outcome::Closed: {
        const CloseReason reason = m_session->Reason();
        const int code = reason == CloseReason::Version ? CTL_EXIT_VERSION
                         : reason == CloseReason::Slave ? CTL_EXIT_SLAVE
                                                        : CTL_EXIT_LOST;
        const std::string& message = m_session->Message();
        PrintError(CloseReasonName(reason), code,
                   !message.empty()        ? message
                   : m_session->Answered() ? LinkLostText()
                                           : LinkLostText() + NoAnswerText());
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : code;
    }
    case Outcome::Timeout:
        m_session->Close();
        PrintError("timeout", CTL_EXIT_LOST,
                   m_session->Answered() ? TimeoutText() : TimeoutText() + NoAnswerText());
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_LOST;
    case Outcome::Interrupted:
        m_session->Close();
        if (m_options.command == CtlCommand::Watch)
            return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_DONE;
        PrintError("interrupted", CTL_EXIT_LOST, InterruptedText());
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_LOST;
    }
    return CTL_EXIT_LOST;
}

int CCtlRunner::RunVersion() {
    return Finish(Pump([this] { return m_verdictSeen; }, true));
}

int CCtlRunner::RunStatus() {
    const Outcome outcome = Pump([this] { return m_session->Online(); }, true);
    if (outcome == Outcome::Done) {
        int path = 0;
        bool host = true;
        m_session->ReportedState(path, host);
        PrintState(path, host, -1);
    }
    return Finish(outcome);
}

int CCtlRunner::RunSwitch() {
    return SwitchToward(m_options.switchPath);
}

int CCtlRunner::RunToggle() {
    return SwitchToward(-1);
}

int CCtlRunner::SwitchToward(int target) {
    Outcome outcome = Pump([this] { return m_session->Online(); }, true);
    if (outcome != Outcome::Done)
        return Finish(outcome);

    const SwitchResult result = target < 0 ? m_session->Toggle() : m_session->SwitchTo(target);
    if (result == SwitchResult::AlreadySet) {
        int path = 0;
        bool host = true;
        m_session->ReportedState(path, host);
        PrintState(path, host, 0);
        return Finish(Outcome::Done);
    }
    int shown = 0;
    bool shownHost = true;
    m_session->ShownState(shown, shownHost);
    target = shown;
    outcome = Pump([this] { return m_switched; }, true);
    // The acknowledgement says the device took the request; its own state
    // report says it took the path. A report that still shows the old path
    // (a slow device) is asked again until the time-out.
    while (outcome == Outcome::Done) {
        m_reported = false;
        m_session->QueryState();
        outcome = Pump([this] { return m_reported; }, true);
        if (outcome == Outcome::Done && m_reportedPath == target)
            break;
    }
    if (outcome == Outcome::Done)
        PrintState(m_reportedPath, m_reportedHost, 1);
    return Finish(outcome);
}

int CCtlRunner::RunWatch() {
    const Outcome outcome = Pump([this] { return m_session->Online(); }, true);
    if (outcome != Outcome::Done)
        return Finish(outcome);
    int path = 0;
    bool host = true;
    m_session->ReportedState(path, host);
    PrintState(path, host, -1);
    m_watching = true;
    // Watching is bounded only by the operator (or a lost link).
    return Finish(Pump([] { return false; }, false));
}

void CCtlRunner::PrintState(int path, bool host, int changed) {
    if (m_options.json) {
        Json line = {{"command", CommandName()}, {"path", PathName(path)}, {"host", host}};
        if (changed >= 0)
            line["changed"] = changed != 0;
        Emit(JsonLine(line));
    } else {
        std::string text = StateLine(path, host);
        if (changed >= 0)
            text += changed != 0 ? SwitchedText() : AlreadySetText();
        Emit(text);
    }
}

void CCtlRunner::PrintVersion(const std::string& version, int verdict, bool host) {
    if (m_options.json) {
        Emit(JsonLine({{"command", CommandName()},
                       {"version", version},
                       {"verdict", verdict},
                       {"host", host}}));
    } else {
        Emit(VersionLine(version, verdict));
    }
}

void CCtlRunner::PrintError(const char* kind, int exitCode, const std::string& message,
                            const std::string& target, const std::string& cause) {
    if (m_options.json) {
        Json line = {{"command", CommandName()}, {"error", kind}, {"exit", exitCode}};
        if (std::string(kind) == "version")
            line["verdict"] = m_session->Verdict();
        line["message"] = message;
        if (!target.empty())
            line["target"] = target;
        if (!cause.empty())
            line["cause"] = cause;
        Emit(JsonLine(line));
    } else {
        // One line, whatever the user typed as the port name or address.
        std::string shown = target;
        if (!cause.empty())
            shown += (shown.empty() ? "" : ": ") + cause;
        std::replace_if(
            shown.begin(), shown.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        m_err << message << (shown.empty() ? "" : ": ") << shown << '\n' << std::flush;
    }
}
