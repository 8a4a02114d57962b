#include "References.h"

#include "protocol/FrameBuffers.h"

#include <algorithm>
#include <cstdio>

namespace {

// Every request and every reply of these exchanges: 12 header bytes, 15
// payload bytes, check and terminator.
constexpr int kFrameBytes = 29;

std::string Ms(double ms, int decimals = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, ms);
    return text;
}

// One poll cycle of a link, from its fixed pauses: the frame is prepared
// (fetch), written some time later, and its reply taken later still; the
// device answers at once.
struct Rhythm {
    double open = 0;         // pauses inside the open call
    double fetchToWrite = 0; // the frame prepared to the frame written
    double writeToTaken = 0; // the frame written to its reply taken
    double cycle = 0;        // one fetch to the next
    std::string openText, fetchToWriteText, writeToTakenText, cycleText;
};

Rhythm RhythmOf(int kind, const LinkTimings& t) {
    Rhythm r;
    switch (kind) {
    case LINK_SERIAL: {
        // The simulator paces its replies at the line's rate; a pty carries
        // the request at once, so only the reply's wire time is on this path.
        const double c = t.serial.cyclePauseMs;
        const double wire = SerialWireMs(kFrameBytes);
        r.fetchToWrite = c;
        r.writeToTaken = std::max(c, wire);
        r.cycle = c + c + r.writeToTaken;
        r.fetchToWriteText = "prepare cycle " + Ms(c);
        r.writeToTakenText = "write cycle max(pause " + Ms(c) + ", reply wire " + Ms(wire, 1) + ")";
        r.cycleText = "prepare, write and read cycles";
        break;
    }
    case LINK_USB: {
        const double p = t.usb.passPauseMs;
        r.open = 5.0 * t.usb.eventResetPauseMs;
        r.fetchToWrite = p;
        r.writeToTaken = 3.0 * p;
        r.cycle = 5.0 * p;
        r.openText = "open: 5 event resets x " + Ms(t.usb.eventResetPauseMs);
        r.fetchToWriteText = "fetch pass " + Ms(p);
        r.writeToTakenText = "write, write done and read started passes 3 x " + Ms(p);
        r.cycleText = "5 passes";
        break;
    }
    default: {
        const double p = t.net.passPauseMs;
        r.fetchToWrite = p;
        r.writeToTaken = p;
        r.cycle = 2.0 * p + t.net.recvPassPauseMs;
        r.fetchToWriteText = "fetch pass " + Ms(p);
        r.writeToTakenText = "send pass " + Ms(p);
        r.cycleText = "fetch, send and receive passes";
        break;
    }
    }
    return r;
}

Reference Sum(std::initializer_list<std::pair<double, std::string>> parts) {
    Reference total;
    for (const auto& [ms, text] : parts) {
        if (text.empty())
            continue;
        total.ms += ms;
        total.working += (total.working.empty() ? "" : " + ") + text;
    }
    total.working += " = " + Ms(total.ms);
    return total;
}

std::pair<double, std::string> HalfCycle(const Rhythm& r) {
    return {r.cycle / 2,
            "median wait for the next poll " + Ms(r.cycle) + "/2 (" + r.cycleText + ")"};
}

} // namespace

double SerialWireMs(int bytes) {
    return bytes * 10 * 1000.0 / 9600.0;
}

Reference ConnectProgressRef(int kind, const LinkTimings& t) {
    const Rhythm r = RhythmOf(kind, t);
    return Sum({{r.open, r.openText},
                {r.fetchToWrite, r.fetchToWriteText},
                {r.writeToTaken, r.writeToTakenText}});
}

Reference ConnectFaceRef(int kind, const LinkTimings& t) {
    const Rhythm r = RhythmOf(kind, t);
    return Sum({{ConnectProgressRef(kind, t).ms, "version " + Ms(ConnectProgressRef(kind, t).ms)},
                {r.cycle, "one poll cycle for the state query " + Ms(r.cycle)}});
}

Reference ClickDeviceAckRef(int kind, const LinkTimings& t) {
    const Rhythm r = RhythmOf(kind, t);
    return Sum({HalfCycle(r), {r.fetchToWrite, r.fetchToWriteText}});
}

Reference ClickAckTakenRef(int kind, const LinkTimings& t) {
    const Rhythm r = RhythmOf(kind, t);
    return Sum(
        {HalfCycle(r), {r.fetchToWrite, r.fetchToWriteText}, {r.writeToTaken, r.writeToTakenText}});
}

Reference DeviceChangeRef(int kind, const LinkTimings& t) {
    const Rhythm r = RhythmOf(kind, t);
    return Sum({HalfCycle(r), {r.writeToTaken, r.writeToTakenText}});
}

Reference CloseRef(int kind, const LinkTimings& t) {
    switch (kind) {
    case LINK_SERIAL:
        return {0, "no pause in Close; the worker ends at its next wait"};
    case LINK_USB:
        return Sum(
            {{5.0 * t.usb.eventResetPauseMs, "5 event resets x " + Ms(t.usb.eventResetPauseMs)}});
    default:
        // The stop wakes the worker at once and is joined: no stop polls.
        return Sum(
            {{4.0 * t.net.closeResetPauseMs, "4 event resets x " + Ms(t.net.closeResetPauseMs)}});
    }
}
