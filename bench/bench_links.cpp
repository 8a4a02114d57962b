// Connect time, switch latency, idle cost and close time of each link with
// the program's real timings, against the simulator in this process.
// Prints tab-separated rows (see PrintRow) for scripts/bench.
#include "LinkBench.h"
#include "PacingFloor.h"
#include "References.h"
#include "Stats.h"

#include "protocol/FrameBuffers.h"
#include "tests/reliability/LinkRig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    std::vector<int> links = {LINK_NET, LINK_SERIAL, LINK_USB};
    int connects = 10;
    int clicks = 50;
    int changes = 20;
    double idleSeconds = 30;
    std::string address = "127.77.0.1";
    unsigned seed = 507;
};

bool ParseLinks(const char* text, std::vector<int>& links) {
    links.clear();
    std::string all(text);
    std::size_t pos = 0;
    while (pos <= all.size()) {
        const std::size_t comma = std::min(all.find(',', pos), all.size());
        const std::string name = all.substr(pos, comma - pos);
        if (name == "serial")
            links.push_back(LINK_SERIAL);
        else if (name == "usb")
            links.push_back(LINK_USB);
        else if (name == "net")
            links.push_back(LINK_NET);
        else
            return false;
        pos = comma + 1;
    }
    return !links.empty();
}

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value)
            return false;
        ++i;
        if (arg == "--links") {
            if (!ParseLinks(value, o.links))
                return false;
        } else if (arg == "--connects") {
            o.connects = std::atoi(value);
        } else if (arg == "--clicks") {
            o.clicks = std::atoi(value);
        } else if (arg == "--changes") {
            o.changes = std::atoi(value);
        } else if (arg == "--idle") {
            o.idleSeconds = std::atof(value);
        } else if (arg == "--address") {
            o.address = value;
        } else if (arg == "--seed") {
            o.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        } else {
            return false;
        }
    }
    return o.connects > 0 && o.clicks > 0 && o.changes > 0 && o.idleSeconds > 0;
}

// row <tab> link <tab> what <tab> median <tab> p10 <tab> p90 <tab> n <tab>
// reference <tab> ratio <tab> unit
void PrintRow(const char* row, int kind, const char* what, const std::vector<double>& samples,
              double reference, const char* unit = "ms") {
    const double median = Median(samples);
    char ratio[32] = "-";
    if (reference > 0)
        std::snprintf(ratio, sizeof ratio, "%.2f", median / reference);
    const bool fine = std::strcmp(unit, "s/min") == 0;
    std::printf(fine ? "row\t%s\t%s\t%s\t%.3f\t%.3f\t%.3f\t%zu\t%.3f\t%s\t%s\n"
                     : "row\t%s\t%s\t%s\t%.1f\t%.1f\t%.1f\t%zu\t%.1f\t%s\t%s\n",
                row, LinkName(kind), what, median, Quantile(samples, 0.1), Quantile(samples, 0.9),
                samples.size(), reference, ratio, unit);
    std::fflush(stdout);
}

void PrintReference(int kind, const char* what, const Reference& r) {
    std::printf("ref\t%s\t%s\t%.1f\t%s\n", LinkName(kind), what, r.ms, r.working.c_str());
}

int Fail(const CLinkBench& bench) {
    std::fprintf(stderr, "bench_links: %s\n", bench.Error().c_str());
    return 1;
}

// The pauses of one poll cycle of a link, one pass each.
std::vector<int> PassPauses(int kind, const LinkTimings& t) {
    switch (kind) {
    case LINK_SERIAL:
        return std::vector<int>(3, t.serial.cyclePauseMs);
    case LINK_USB:
        return std::vector<int>(5, t.usb.passPauseMs);
    default:
        return {t.net.passPauseMs, t.net.passPauseMs, t.net.recvPassPauseMs};
    }
}

int RunLink(int kind, CLinkRig& rig, const Options& o, std::mt19937& rng) {
    const LinkTimings timings; // the program's real values
    if (kind == LINK_SERIAL) {
        // The reply comes at the line's pace, about one byte a millisecond.
        kxsim::Faults pace;
        pace.chunkSize = 1;
        pace.chunkDelayMs = 1;
        rig.Device().SetFaults(pace);
    } else {
        rig.Device().SetFaults(kxsim::Faults{});
    }
    CLinkBench bench(kind, rig, timings);
    PrintReference(kind, "connect.progress", ConnectProgressRef(kind, timings));
    PrintReference(kind, "connect.face", ConnectFaceRef(kind, timings));
    PrintReference(kind, "switch.device_ack", ClickDeviceAckRef(kind, timings));
    PrintReference(kind, "switch.ack_taken", ClickAckTakenRef(kind, timings));
    PrintReference(kind, "device_change.face", DeviceChangeRef(kind, timings));
    PrintReference(kind, "close", CloseRef(kind, timings));

    std::vector<double> open, progress, face, close;
    const std::vector<double> closePhases = RandomPhases(o.connects, rng);
    for (int i = 0; i < o.connects; ++i) {
        const auto sample = bench.Connect();
        if (!sample)
            return Fail(bench);
        open.push_back(sample->openMs);
        progress.push_back(sample->progressMs);
        face.push_back(sample->faceMs);
        bench.PhasePause(closePhases[i]);
        close.push_back(bench.Disconnect());
    }
    PrintRow("connect", kind, "click returns (open)", open, 0);
    PrintRow("connect", kind, "progress 2 of 2", progress, ConnectProgressRef(kind, timings).ms);
    PrintRow("connect", kind, "state shown", face, ConnectFaceRef(kind, timings).ms);
    PrintRow("close", kind, "Close holds the caller", close, CloseRef(kind, timings).ms);

    if (!bench.Connect())
        return Fail(bench);
    std::vector<double> click, deviceAck, taken, change;
    const std::vector<double> clickPhases = RandomPhases(o.clicks, rng);
    for (int i = 0; i < o.clicks; ++i) {
        const auto sample = bench.Switch(clickPhases[i]);
        if (!sample)
            return Fail(bench);
        click.push_back(sample->clickMs);
        deviceAck.push_back(sample->deviceAckMs);
        taken.push_back(sample->ackTakenMs);
    }
    const std::vector<double> changePhases = RandomPhases(o.changes, rng);
    for (int i = 0; i < o.changes; ++i) {
        const auto ms = bench.DeviceChange(changePhases[i]);
        if (!ms)
            return Fail(bench);
        change.push_back(*ms);
    }
    PrintRow("switch", kind, "click holds the caller", click, 0);
    PrintRow("switch", kind, "click to device ack", deviceAck, ClickDeviceAckRef(kind, timings).ms);
    PrintRow("switch", kind, "click to ack taken", taken, ClickAckTakenRef(kind, timings).ms);
    PrintRow("switch", kind, "device change to face", change, DeviceChangeRef(kind, timings).ms);

    const IdleSample idle = bench.Idle(o.idleSeconds);
    bench.Disconnect();
    const double perMinute = 60.0 / idle.seconds;
    const PacingFloor floor =
        MeasurePacingFloor(PassPauses(kind, timings), std::min(o.idleSeconds, 20.0));
    PrintRow("idle", kind, "program CPU (worker + message loop)",
             {(idle.workerCpu + idle.loopCpu) * perMinute}, floor.CpuPerMinute(), "s/min");
    char what[160];
    std::snprintf(what, sizeof what,
                  "floor: %.0f timed wake-ups + %.0f exchanges a minute at one system call "
                  "(%.1f us) each",
                  floor.wakeupsPerMinute, floor.exchangesPerMinute, floor.secondsPerCall * 1e6);
    PrintRow("idle", kind, what, {floor.CpuPerMinute()}, 0, "s/min");
    PrintRow("idle", kind, "simulator in the same process",
             {(idle.processCpu - idle.workerCpu - idle.loopCpu) * perMinute}, 0, "s/min");
    PrintRow("idle", kind, "polls answered", {idle.polls * perMinute}, 0, "1/min");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_links [--links net,serial,usb] [--connects N] [--clicks N] "
                     "[--changes N] [--idle SECONDS] [--address 127.x.y.z] [--seed N]\n");
        return 2;
    }
    CLinkRig rig(o.address);
    std::string error;
    // The network link's own port when it is free on this address.
    if (!rig.Start(error, 8899) && !rig.Start(error, 0)) {
        std::fprintf(stderr, "bench_links: simulator: %s\n", error.c_str());
        return 1;
    }
    std::mt19937 rng(o.seed);
    for (int kind : o.links) {
        if (RunLink(kind, rig, o, rng) != 0)
            return 1;
    }
    return 0;
}
