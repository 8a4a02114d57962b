// Drives the connection control the way the window does, on the calling
// thread (its message loop drains the posted messages), against the
// simulator over one link, and times what the operator would see.
#pragma once

#include "StampView.h"

#include "connection/LinkController.h"
#include "connection/MessageQueue.h"
#include "tests/reliability/LinkRig.h"

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

struct ConnectSample {
    double openMs = 0;     // the connect click returns (the open call)
    double progressMs = 0; // progress 2 of 2
    double faceMs = 0;     // the device's state on the face
};

struct SwitchSample {
    double clickMs = 0;     // how long the click itself held the calling thread
    double deviceAckMs = 0; // the device sent its acknowledgement
    double ackTakenMs = 0;  // the program took it (no switch pending any more)
};

// `count` phases (0..1), one in each equal part of the cycle, shuffled.
std::vector<double> RandomPhases(int count, std::mt19937& rng);

struct IdleSample {
    double seconds = 0;    // wall time measured
    double workerCpu = 0;  // the link's worker thread(s)
    double loopCpu = 0;    // the measuring thread's message loop
    double processCpu = 0; // everything, the in-process simulator included
    int polls = 0;         // state queries the device answered meanwhile
};

class CLinkBench {
public:
    CLinkBench(int kind, CLinkRig& rig, const LinkTimings& timings);
    ~CLinkBench();

    int Kind() const { return m_kind; }
    // One connection from the click to the state shown; the link stays open.
    std::optional<ConnectSample> Connect();
    // The disconnect click; its duration in ms.
    double Disconnect();
    // A click after `phase` (0..1) of a poll cycle, until the device's
    // acknowledgement has been taken. Each trial ends at the same point of the
    // cycle, so the phase is the click's moment in the cycle.
    std::optional<SwitchSample> Switch(double phase);
    // A change on the device's front panel after `phase` of a poll cycle,
    // until the face shows it; ms.
    std::optional<double> DeviceChange(double phase);
    // Connected and left alone for `seconds`.
    IdleSample Idle(double seconds);
    // Pumps messages for `phase` (0..1) of one poll cycle.
    void PhasePause(double phase);

    const std::string& Error() const { return m_error; }

private:
    bool PumpUntil(const std::function<bool()>& done, double boundMs);
    bool StateKnown();
    int CycleMs() const; // the link's poll period from its timings

    int m_kind;
    CLinkRig& m_rig;
    LinkTimings m_timings;
    CMessageQueue m_queue;
    CStampView m_view;
    std::unique_ptr<CLinkController> m_ctl;
    std::string m_error;
};
