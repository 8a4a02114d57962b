// The least time a link's own fixed pauses and waits allow for each thing the
// benchmarks time, worked out from its timing structure. Each comes with the
// working, for the results file.
#pragma once

#include "connection/LinkController.h"

#include <string>

struct Reference {
    double ms = 0;
    std::string working;
};

// Wire time of `bytes` at 9600 baud, 8N1 (ten bits a byte), in ms.
double SerialWireMs(int bytes);

Reference ConnectProgressRef(int kind, const LinkTimings& t);
Reference ConnectFaceRef(int kind, const LinkTimings& t);
// Clicks and device changes come at random moments of the poll cycle: these
// are medians over a uniformly random phase.
Reference ClickDeviceAckRef(int kind, const LinkTimings& t);
Reference ClickAckTakenRef(int kind, const LinkTimings& t);
Reference DeviceChangeRef(int kind, const LinkTimings& t);
Reference CloseRef(int kind, const LinkTimings& t);
