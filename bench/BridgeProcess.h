// A kx507-bridge process as the benchmarks run it: its log to a file, its
// CPU time and memory read from /proc.
#pragma once

#include "tests/ctl/ChildProcess.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct ProcStat {
    double cpuSeconds = 0;
    long rssKb = 0;
    long peakRssKb = 0;
};

// Zeros when the process is gone.
ProcStat ReadProc(pid_t pid);

// A bridge whose log goes to a file, as journald would take it: a pipe that
// nobody reads before the end fills up and stops every thread that logs.
// fileLimit > 0: its soft limit of open descriptors.
bool StartLogged(CChildProcess& child, const std::string& program,
                 const std::vector<std::string>& args, const std::string& logFile,
                 int fileLimit = 0);
