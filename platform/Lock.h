// The lock type of a session's m_csComm, which guards its frame buffers,
// request queue and device state.
#pragma once

#include <mutex>

using CCriticalSection = std::mutex;
