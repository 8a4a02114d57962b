#include "LinkBench.h"

#include "tests/reliability/ProcStats.h"

#include "platform/Lock.h"
#include "platform/MessageTarget.h"
#include "protocol/FrameBuffers.h"
#include "sim/Wire.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace {

double MsBetween(BenchClock::time_point from, BenchClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int ShownPath(CSession& session) {
    std::lock_guard<CCriticalSection> lock(session.m_csComm);
    return session.m_byCurState[0];
}

int SwitchPending(CSession& session) {
    std::lock_guard<CCriticalSection> lock(session.m_csComm);
    return session.m_bSwitchPending;
}

} // namespace

CLinkBench::CLinkBench(int kind, CLinkRig& rig, const LinkTimings& timings)
    : m_kind(kind), m_rig(rig), m_timings(rig.Timings(timings)) {
    m_ctl = std::make_unique<CLinkController>(m_view, m_timings, m_rig.Hid());
    m_ctl->m_session.m_pMainDlg.store(&m_queue);
}

CLinkBench::~CLinkBench() {
    m_ctl.reset();
}

int CLinkBench::CycleMs() const {
    switch (m_kind) {
    case LINK_SERIAL:
        return 3 * m_timings.serial.cyclePauseMs;
    case LINK_USB:
        return 5 * m_timings.usb.passPauseMs;
    default:
        return 2 * m_timings.net.passPauseMs + m_timings.net.recvPassPauseMs;
    }
}

bool CLinkBench::PumpUntil(const std::function<bool()>& done, double boundMs) {
    const auto deadline =
        BenchClock::now() + std::chrono::microseconds(static_cast<long long>(boundMs * 1000));
    for (;;) {
        while (auto message = m_queue.Take(0)) {
            if (message->kind == QueuedMessage::Kind::Window)
                m_ctl->HandleMessage(message->message, message->wParam, message->lParam);
        }
        if (done())
            return true;
        if (BenchClock::now() >= deadline)
            return false;
        // What the caller waits for may change without a message (the
        // acknowledgement only clears a flag): look again every millisecond.
        if (auto message = m_queue.Take(1)) {
            if (message->kind == QueuedMessage::Kind::Window)
                m_ctl->HandleMessage(message->message, message->wParam, message->lParam);
        }
    }
}

bool CLinkBench::StateKnown() {
    return m_ctl->State() == ConnectionState::Connected && !m_ctl->HasPendingRequests();
}

void CLinkBench::PhasePause(double phase) {
    PumpUntil([] { return false; }, phase * CycleMs());
}

std::vector<double> RandomPhases(int count, std::mt19937& rng) {
    // One moment in each of `count` equal parts of the cycle, in random
    // order: random moments that cover the cycle evenly even for few samples.
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::vector<double> phases;
    for (int i = 0; i < count; ++i)
        phases.push_back((i + within(rng)) / count);
    std::shuffle(phases.begin(), phases.end(), rng);
    return phases;
}

std::optional<ConnectSample> CLinkBench::Connect() {
    // A device path other than the one shown, so that the state reply is put
    // on the face and the moment can be seen.
    const int want = ShownPath(m_ctl->m_session) == 0 ? 1 : 0;
    m_rig.Device().SetPath(want);
    m_view.progress = 0;

    const auto start = BenchClock::now();
    m_rig.ConnectClick(*m_ctl, m_kind);
    const auto opened = BenchClock::now();
    if (m_ctl->LinkKind() != m_kind) {
        m_error = std::string(LinkName(m_kind)) + ": open failed: " + m_view.lastMessage;
        return std::nullopt;
    }
    const bool shown = PumpUntil(
        [&] {
            return m_view.progress == PROGRESS_CONNECTED && m_view.stateShownAt > start &&
                   m_view.face == want;
        },
        30000);
    if (!shown) {
        m_error = std::string(LinkName(m_kind)) + ": state not shown after connect";
        return std::nullopt;
    }
    ConnectSample sample;
    sample.openMs = MsBetween(start, opened);
    sample.progressMs = MsBetween(start, m_view.progressFullAt);
    sample.faceMs = MsBetween(start, m_view.stateShownAt);
    // The state query has been answered once the face changed; the link polls.
    PumpUntil([this] { return StateKnown(); }, 30000);
    return sample;
}

double CLinkBench::Disconnect() {
    const auto start = BenchClock::now();
    m_rig.ConnectClick(*m_ctl, m_kind);
    const double ms = MsBetween(start, BenchClock::now());
    // Late messages of the closed link are handled (and ignored) as a window would.
    PumpUntil([] { return false; }, 5);
    return ms;
}

std::optional<SwitchSample> CLinkBench::Switch(double phase) {
    PhasePause(phase);
    const auto start = BenchClock::now();
    m_ctl->OnSwitch();
    const auto clicked = BenchClock::now();
    BenchClock::time_point taken{};
    const bool acked = PumpUntil(
        [&] {
            if (SwitchPending(m_ctl->m_session) != 0)
                return false;
            taken = BenchClock::now();
            return true;
        },
        30000);
    const auto deviceAck = m_rig.LastReplyAt(kxsim::kRspSetAck);
    if (!acked || deviceAck < start) {
        m_error = std::string(LinkName(m_kind)) + ": switch not acknowledged";
        return std::nullopt;
    }
    SwitchSample sample;
    sample.clickMs = MsBetween(start, clicked);
    sample.deviceAckMs = MsBetween(start, deviceAck);
    sample.ackTakenMs = MsBetween(start, taken);
    return sample;
}

std::optional<double> CLinkBench::DeviceChange(double phase) {
    PhasePause(phase);
    const int want = m_view.face == 0 ? 1 : 0;
    const auto start = BenchClock::now();
    m_rig.Device().SetPath(want);
    const bool shown =
        PumpUntil([&] { return m_view.face == want && m_view.stateShownAt > start; }, 30000);
    if (!shown) {
        m_error = std::string(LinkName(m_kind)) + ": device change not shown";
        return std::nullopt;
    }
    return MsBetween(start, m_view.stateShownAt);
}

IdleSample CLinkBench::Idle(double seconds) {
    // The link's worker is the thread that the connection started.
    const std::vector<int> before = TaskIds();
    const std::set<int> known(before.begin(), before.end());
    if (m_ctl->LinkKind() != LINK_NONE)
        Disconnect();
    Connect();
    std::vector<int> workers;
    for (int tid : TaskIds()) {
        if (!known.count(tid))
            workers.push_back(tid);
    }
    auto workerCpu = [&] {
        double sum = 0;
        for (int tid : workers)
            sum += TaskCpuSeconds(tid);
        return sum;
    };

    IdleSample sample;
    const int polls0 = m_rig.Device().GetCounters().stateQueries;
    const double worker0 = workerCpu();
    const double loop0 = ThisThreadCpuSeconds();
    const double process0 = ProcessCpuSeconds();
    const auto start = BenchClock::now();
    const auto end = start + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    // An event loop sleeps until something is posted.
    for (auto now = start; now < end; now = BenchClock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        if (auto message = m_queue.Take(static_cast<int>(std::max<long long>(1, left.count())))) {
            if (message->kind == QueuedMessage::Kind::Window)
                m_ctl->HandleMessage(message->message, message->wParam, message->lParam);
        }
    }
    sample.seconds = MsBetween(start, BenchClock::now()) / 1000.0;
    sample.workerCpu = workerCpu() - worker0;
    sample.loopCpu = ThisThreadCpuSeconds() - loop0;
    sample.processCpu = ProcessCpuSeconds() - process0;
    sample.polls = m_rig.Device().GetCounters().stateQueries - polls0;
    return sample;
}
