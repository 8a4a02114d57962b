// The process-wide lock that guards the frame buffers, the request queue and
// the device state.
#pragma once

#include <mutex>

using CCriticalSection = std::mutex;

extern CCriticalSection g_csComm;
