#include "Lock.h"

CCriticalSection g_csComm;
