#include "CtlRunner.h"

#include "connection/DeviceReport.h"
#include "ctl/CtlOutput.h"
#include "ctl/CtlTexts.h"
#include "ctl/TraceTap.h"
#include "links/NetPort.h"
#include "links/SerialPort.h"
#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "protocol/VersionInfo.h"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <unistd.h>

namespace {

// How long the loop sleeps at most before it looks at the shared state and
// the stop flag again.
constexpr int kSliceMs = 50;

std::string TrimNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

using Json = nlohmann::ordered_json;

} // namespace

LinkTimings CtlLinkTimings(const CtlEnvironment& env) {
    LinkTimings timings;
    if (env.timeScale != 1.0)
        timings = timings.Scaled(env.timeScale);
    timings.net.port = env.netPort;
    timings.net.closeResetPauseMs = 0;
    timings.usb.eventResetPauseMs = 0;
    return timings;
}

CCtlRunner::CCtlRunner(const CtlOptions& options, const CtlEnvironment& env, std::ostream& out,
                       std::ostream& err, const std::atomic<bool>* stop, IHidBackend* hid)
    : m_options(options), m_env(env), m_out(out), m_err(err), m_stop(stop), m_hid(hid) {}

CCtlRunner::~CCtlRunner() {
    // The controller (and its session) stops any worker first; only then may
    // the queue and the tap go.
    m_controller.reset();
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
    if (m_options.command == CtlCommand::Codes)
        return RunCodes();

    m_controller = std::make_unique<CLinkController>(m_view, CtlLinkTimings(m_env), m_hid);
    m_controller->m_session.m_pMainDlg.store(&m_queue);
    m_controller->m_session.SetFrameTap(m_frameTap);
    if (m_options.trace) {
        m_traceTap = std::make_unique<CTraceTap>(STDERR_FILENO);
        m_controller->m_session.SetFrameTap(m_traceTap.get());
    }
    m_deadline = Deadline(std::chrono::duration_cast<Deadline::Clock::duration>(
        std::chrono::duration<double>(m_options.timeoutSeconds)));

    if (!Open())
        return CTL_EXIT_OPEN;
    switch (m_options.command) {
    case CtlCommand::Version:
        return RunVersion();
    case CtlCommand::Status:
        return RunStatus();
    case CtlCommand::Switch:
        return RunSwitch(m_options.switchPath);
    case CtlCommand::Toggle:
        return RunSwitch(-1);
    case CtlCommand::Watch:
        return RunWatch();
    default:
        m_controller->CloseLink();
        return CTL_EXIT_USAGE;
    }
}

int CCtlRunner::RunCodes() {
    for (int i = 0; i < kCommandCodeCount; ++i) {
        const CommandCode& c = kCommandCodes[i];
        const char* item = g_bEnglish ? c.itemEn : c.itemZh;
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
    // A name or address the link would refuse anyway is said as such.
    const bool badTarget =
        (m_options.link == CtlLink::Serial && SerialDevicePath(m_options.target).empty()) ||
        (m_options.link == CtlLink::Net && !IsDottedIPv4(m_options.target));
    if (badTarget) {
        const int kind = m_options.link == CtlLink::Serial ? LINK_SERIAL : LINK_NET;
        PrintError("address", CTL_EXIT_OPEN, OpenErrorText(kind), m_options.target);
        return false;
    }
    switch (m_options.link) {
    case CtlLink::Serial:
        m_controller->OnSerialConnect(m_options.target);
        break;
    case CtlLink::Usb:
        m_controller->OnUsbConnect();
        break;
    case CtlLink::Net:
        m_controller->OnNetConnect(m_options.target);
        break;
    case CtlLink::None:
        break;
    }
    if (m_controller->State() != ConnectionState::Idle)
        return true;
    const std::string message =
        m_view.Messages().empty() ? std::string() : TrimNewlines(m_view.Messages().back());
    PrintError("open", CTL_EXIT_OPEN, message,
               m_options.link == CtlLink::Usb ? std::string() : m_options.target,
               m_controller->LastCause());
    return false;
}

void CCtlRunner::Handle(const QueuedMessage& message) {
    if (message.kind == QueuedMessage::Kind::Box) {
        // A box a link worker wanted shown (a failed port setting).
        // A box without a caption of its own carries only its text.
        if (m_options.json) {
            Json line = {{"command", CommandName()}};
            if (!message.caption.empty())
                line["box"] = message.caption;
            line["message"] = TrimNewlines(message.text);
            Emit(JsonLine(line));
        } else {
            m_err << BoxLine(message.caption, TrimNewlines(message.text)) << '\n' << std::flush;
        }
        return;
    }
    const bool wasOpen = m_controller->State() != ConnectionState::Idle;
    const std::size_t shown = m_view.Messages().size();
    if (message.message == WM_VERSION_RESULT && wasOpen) {
        m_verdict = static_cast<int>(message.wParam);
        m_verdictSeen = true;
        if (m_options.command == CtlCommand::Version)
            PrintVersion(DeviceVersionText(m_controller->m_session), m_verdict,
                         DeviceVersionHost(m_controller->m_session));
    }
    m_controller->HandleMessage(message.message, message.wParam, message.lParam);
    if (!wasOpen || m_controller->State() != ConnectionState::Idle)
        return;

    m_closed = true;
    m_closeMessage =
        m_view.Messages().size() > shown ? TrimNewlines(m_view.Messages().back()) : LinkLostText();
    if (message.message == WM_VERSION_RESULT && m_verdict != VERSION_OK) {
        m_closeKind = "version";
        m_closeExit = CTL_EXIT_VERSION;
    } else if (message.message == WM_VERSION_RESULT || message.message == WM_DEVICE_STATE) {
        m_closeKind = "slave";
        m_closeExit = CTL_EXIT_SLAVE;
    } else {
        m_closeKind = "lost";
        m_closeExit = CTL_EXIT_LOST;
    }
}

bool CCtlRunner::DrainOne(int timeoutMs) {
    std::optional<QueuedMessage> message = m_queue.Take(timeoutMs);
    if (!message)
        return false;
    Handle(*message);
    return m_closed;
}

CCtlRunner::Outcome CCtlRunner::Pump(const std::function<bool()>& done, bool bounded) {
    for (;;) {
        if (m_closed)
            return Outcome::Closed;
        // Everything already posted first: a message can close the link.
        while (std::optional<QueuedMessage> message = m_queue.Take(0)) {
            Handle(*message);
            if (m_closed)
                return Outcome::Closed;
        }
        if (m_outputError != 0)
            return Outcome::OutputFailed;
        if (done()) {
            // The goal's state was written before anything the worker posted
            // along with it; take those messages too.
            while (std::optional<QueuedMessage> message = m_queue.Take(0)) {
                Handle(*message);
                if (m_closed)
                    return Outcome::Closed;
            }
            return Outcome::Done;
        }
        if (m_outputError != 0)
            return Outcome::OutputFailed;
        if (m_stop != nullptr && m_stop->load())
            return Outcome::Interrupted;
        int slice = kSliceMs;
        if (bounded) {
            if (m_deadline.Expired())
                return Outcome::Timeout;
            slice = std::min(slice, m_deadline.RemainingMs());
        }
        if (DrainOne(slice))
            return Outcome::Closed;
    }
}

int CCtlRunner::Finish(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:
        m_controller->CloseLink();
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_DONE;
    case Outcome::OutputFailed:
        m_controller->CloseLink();
        return CTL_EXIT_OUTPUT;
    case Outcome::Closed:
        PrintError(m_closeKind, m_closeExit, m_closeMessage);
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : m_closeExit;
    case Outcome::Timeout:
        m_controller->CloseLink();
        PrintError("timeout", CTL_EXIT_LOST, TimeoutText());
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_LOST;
    case Outcome::Interrupted:
        m_controller->CloseLink();
        if (m_options.command == CtlCommand::Watch)
            return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_DONE;
        PrintError("interrupted", CTL_EXIT_LOST, InterruptedText());
        return m_outputError != 0 ? CTL_EXIT_OUTPUT : CTL_EXIT_LOST;
    }
    return CTL_EXIT_LOST;
}

bool CCtlRunner::StateKnown() {
    // The state query queued with the accepted version leaves the queue only
    // once the device's answer to it was handled.
    return m_controller->State() == ConnectionState::Connected &&
           !m_controller->HasPendingRequests();
}

void CCtlRunner::ReadReportedState(int& path, bool& host) {
    DeviceReportedState(m_controller->m_session, path, host);
}

int CCtlRunner::RunVersion() {
    const Outcome outcome = Pump([this] { return m_verdictSeen; }, true);
    return Finish(outcome);
}

int CCtlRunner::RunStatus() {
    const Outcome outcome = Pump([this] { return StateKnown(); }, true);
    if (outcome == Outcome::Done) {
        int path = 0;
        bool host = true;
        ReadReportedState(path, host);
        PrintState(path, host, -1);
    }
    return Finish(outcome);
}

int CCtlRunner::RunSwitch(int target) {
    Outcome outcome = Pump([this] { return StateKnown(); }, true);
    if (outcome != Outcome::Done)
        return Finish(outcome);

    int shown = 0;
    {
        std::lock_guard<CCriticalSection> lock(m_controller->m_session.m_csComm);
        shown = m_controller->m_session.m_byCurState[0] != 0 ? 1 : 0;
    }
    if (target < 0)
        target = 1 - shown;
    if (shown == target) {
        int path = 0;
        bool host = true;
        ReadReportedState(path, host);
        PrintState(path, host, 0);
        return Finish(Outcome::Done);
    }

    m_controller->OnSwitch();
    // A device-side change between the look at the face and the click makes
    // the click flip the other way; a second click puts the wanted path back.
    if (m_controller->m_nSwitchTarget != target)
        m_controller->OnSwitch();
    outcome = Pump(
        [this] {
            std::lock_guard<CCriticalSection> lock(m_controller->m_session.m_csComm);
            return m_controller->m_session.m_bSwitchPending == 0;
        },
        true);
    // The acknowledgement says the device took the request; its own state
    // report says it took the path. A report that still shows the old path
    // (a slow device) is asked again until the time-out.
    int path = 1 - target;
    bool host = true;
    while (outcome == Outcome::Done) {
        m_controller->QueueStateQuery();
        outcome = Pump([this] { return !m_controller->HasPendingRequests(); }, true);
        if (outcome != Outcome::Done)
            break;
        ReadReportedState(path, host);
        if (path == target)
            break;
    }
    if (outcome == Outcome::Done)
        PrintState(path, host, 1);
    return Finish(outcome);
}

int CCtlRunner::RunWatch() {
    const Outcome outcome = Pump([this] { return StateKnown(); }, true);
    if (outcome != Outcome::Done)
        return Finish(outcome);
    int path = 0;
    bool host = true;
    ReadReportedState(path, host);
    PrintState(path, host, -1);
    m_view.OnStateShown([this](int shownPath) {
        bool nowHost = true;
        {
            std::lock_guard<CCriticalSection> lock(m_controller->m_session.m_csComm);
            nowHost = m_controller->m_session.m_byCurState[1] != 0;
        }
        PrintState(shownPath != 0 ? 1 : 0, nowHost, -1);
    });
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
            line["verdict"] = m_verdict;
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
