#include "References.h"

#include "protocol/FrameBuffers.h"

#include <algorithm>
#include <cstdio>

namespace {

// Every request and every reply of these exchanges: 12 header bytes, 15
// payload bytes, check and terminator.
constexpr int kFrameBytes = 29;

std::string Format(const char* format, double a = 0, double b = 0, double c = 0, double d = 0) {
    char text[512];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// Serial: the simulator paces its replies at the line's rate; a pty carries
// the request at once, so only the reply's wire time is on this path.
double SerialReplyWireMs() {
    return SerialWireMs(kFrameBytes);
}

// From the cycle that writes a frame to the cycle that reads its reply: the
// cycle pause, or the reply's wire time if that were longer.
double SerialWriteToReadMs(const SerialTimings& s) {
    return std::max<double>(s.cyclePauseMs, SerialReplyWireMs());
}

double SerialCycleMs(const SerialTimings& s) {
    return s.cyclePauseMs + s.cyclePauseMs + SerialWriteToReadMs(s);
}

double NetCycleMs(const NetTimings& n) {
    return 2.0 * n.passPauseMs + n.recvPassPauseMs;
}

double UsbCycleMs(const UsbTimings& u) {
    return 5.0 * u.passPauseMs;
}

} // namespace

double SerialWireMs(int bytes) {
    return bytes * 10 * 1000.0 / 9600.0;
}

Reference ConnectProgressRef(int kind, const LinkTimings& t) {
    switch (kind) {
    case LINK_SERIAL: {
        const double ms = t.serial.cyclePauseMs + SerialWriteToReadMs(t.serial);
        return {ms,
                Format("prepare cycle %.0f + write cycle max(pause %.0f, reply wire %.1f) = %.0f: "
                       "the reply is read at the start of the third cycle",
                       t.serial.cyclePauseMs, t.serial.cyclePauseMs, SerialReplyWireMs(), ms)};
    }
    case LINK_USB: {
        const double open = 5.0 * t.usb.eventResetPauseMs;
        const double ms = open + 4.0 * t.usb.passPauseMs;
        return {ms, Format("open: 5 event resets x %.0f = %.0f; then fetch, write, write done, "
                           "read started: 4 passes x %.0f; the fifth pass takes the reply at "
                           "once = %.0f",
                           t.usb.eventResetPauseMs, open, t.usb.passPauseMs, ms)};
    }
    default: {
        const double ms = 2.0 * t.net.passPauseMs;
        return {ms, Format("fetch pass %.0f + send pass %.0f; the receive pass takes the reply "
                           "at once = %.0f",
                           t.net.passPauseMs, t.net.passPauseMs, ms)};
    }
    }
}

Reference ConnectFaceRef(int kind, const LinkTimings& t) {
    const Reference progress = ConnectProgressRef(kind, t);
    switch (kind) {
    case LINK_SERIAL: {
        const double ms = progress.ms + t.serial.cyclePauseMs + t.serial.cyclePauseMs +
                          SerialWriteToReadMs(t.serial);
        return {ms, Format("version %.0f + read cycle %.0f + prepare %.0f + write to read %.0f "
                           "for the state query",
                           progress.ms, t.serial.cyclePauseMs, t.serial.cyclePauseMs,
                           SerialWriteToReadMs(t.serial))};
    }
    case LINK_USB: {
        const double ms = progress.ms + UsbCycleMs(t.usb);
        return {ms, Format("version %.0f + 5 passes x %.0f for the state query", progress.ms,
                           t.usb.passPauseMs)};
    }
    default: {
        const double ms = progress.ms + t.net.recvPassPauseMs + 2.0 * t.net.passPauseMs;
        return {ms, Format("version %.0f + receive pass pause %.0f + fetch and send passes "
                           "2 x %.0f for the state query",
                           progress.ms, t.net.recvPassPauseMs, t.net.passPauseMs)};
    }
    }
}

Reference ClickDeviceAckRef(int kind, const LinkTimings& t) {
    switch (kind) {
    case LINK_SERIAL: {
        const double cycle = SerialCycleMs(t.serial);
        const double ms = cycle / 2 + t.serial.cyclePauseMs;
        return {ms, Format("median wait for the next prepare cycle %.0f/2 + prepare cycle %.0f "
                           "(the set is written at the next cycle, acknowledged at once)",
                           cycle, t.serial.cyclePauseMs)};
    }
    case LINK_USB: {
        const double cycle = UsbCycleMs(t.usb);
        const double ms = cycle / 2 + t.usb.passPauseMs;
        return {ms, Format("median wait for the next fetch pass %.0f/2 + fetch pass %.0f (the "
                           "set goes out in the write pass)",
                           cycle, t.usb.passPauseMs)};
    }
    default: {
        const double cycle = NetCycleMs(t.net);
        const double ms = cycle / 2 + t.net.passPauseMs;
        return {ms, Format("median wait for the next fetch pass %.0f/2 + fetch pass %.0f", cycle,
                           t.net.passPauseMs)};
    }
    }
}

Reference ClickAckTakenRef(int kind, const LinkTimings& t) {
    switch (kind) {
    case LINK_SERIAL: {
        const double cycle = SerialCycleMs(t.serial);
        const double ms = cycle / 2 + t.serial.cyclePauseMs + SerialWriteToReadMs(t.serial);
        return {ms, Format("median wait %.0f/2 + prepare cycle %.0f + write to read %.0f", cycle,
                           t.serial.cyclePauseMs, SerialWriteToReadMs(t.serial))};
    }
    case LINK_USB: {
        const double cycle = UsbCycleMs(t.usb);
        const double ms = cycle / 2 + 4.0 * t.usb.passPauseMs;
        return {ms, Format("median wait %.0f/2 + fetch, write, write done, read started 4 x %.0f",
                           cycle, t.usb.passPauseMs)};
    }
    default: {
        const double cycle = NetCycleMs(t.net);
        const double ms = cycle / 2 + 2.0 * t.net.passPauseMs;
        return {ms, Format("median wait %.0f/2 + fetch and send passes 2 x %.0f", cycle,
                           t.net.passPauseMs)};
    }
    }
}

Reference DeviceChangeRef(int kind, const LinkTimings& t) {
    switch (kind) {
    case LINK_SERIAL: {
        const double cycle = SerialCycleMs(t.serial);
        const double ms = cycle / 2 + SerialWriteToReadMs(t.serial);
        return {ms, Format("median wait for the next poll written %.0f/2 + write to read %.0f",
                           cycle, SerialWriteToReadMs(t.serial))};
    }
    case LINK_USB: {
        const double cycle = UsbCycleMs(t.usb);
        const double ms = cycle / 2 + 3.0 * t.usb.passPauseMs;
        return {ms, Format("median wait for the next write pass %.0f/2 + write, write done, read "
                           "started 3 x %.0f",
                           cycle, t.usb.passPauseMs)};
    }
    default: {
        const double cycle = NetCycleMs(t.net);
        const double ms = cycle / 2 + t.net.passPauseMs;
        return {ms, Format("median wait for the next send pass %.0f/2 + send pass %.0f", cycle,
                           t.net.passPauseMs)};
    }
    }
}

Reference CloseRef(int kind, const LinkTimings& t) {
    switch (kind) {
    case LINK_SERIAL:
        return {0, "no pause in Close; the worker ends at its next wait"};
    case LINK_USB: {
        const double ms = 5.0 * t.usb.eventResetPauseMs;
        return {ms, Format("5 event resets x %.0f", t.usb.eventResetPauseMs)};
    }
    default: {
        const double ms = t.net.closeStopPollMs + 4.0 * t.net.closeResetPauseMs;
        return {ms, Format("first stop poll %.0f + 4 event resets x %.0f", t.net.closeStopPollMs,
                           t.net.closeResetPauseMs)};
    }
    }
}
