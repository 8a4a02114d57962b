/*
 * Reads per-thread and per-process figures from Linux /proc and the C library. TaskIds lists the
 * numeric entries of /proc/self/task. TaskCpuSeconds prefers the nanosecond counter in schedstat
 * and falls back to the utime and stime ticks in stat. The two clock functions ask the kernel
 * directly, and ResidentKb parses the VmRSS line of a status file. An unreadable file gives an
 * empty list, 0.0 or -1 instead of a figure.
 */
#include "ProcStats.h"

#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

std::vector<int> TaskIds() {
    std::vector<int> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return ids;
    while (const dirent* entry = readdir(dir)) {
        // Only entries starting with a digit are thread ids; this skips "." and "..".
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            ids.push_back(std::stoi(entry->d_name));
    }
    closedir(dir);
    return ids;
}

double TaskCpuSeconds(int tid) {
    // schedstat counts nanoseconds; stat only clock ticks (10 ms), too coarse
    // for a thread that wakes for microseconds a few times a second.
    std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long ns = 0;
    // The first field of schedstat is the time spent on the CPU, in nanoseconds.
    if (schedstat >> ns)
        return static_cast<double>(ns) * 1e-9;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0.0;
    // Fields after the command name, which may hold spaces: utime is field 14.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // Ticks become seconds through the clock-tick rate; for example, 200 + 50 ticks at 100 per
    // second give 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThisThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long ResidentKb(int pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind at position 0 is a prefix test. stol skips the spaces after "VmRSS:" and stops at
        // " kB".
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}
