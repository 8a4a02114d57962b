#include "BridgeProcess.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

ProcStat ReadProc(pid_t pid) {
    ProcStat s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long utime = 0;
        unsigned long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stoul(field);
            if (i == 15)
                stime = std::stoul(field);
        }
        s.cpuSeconds =
            static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            s.rssKb = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0)
            s.peakRssKb = std::stol(line.substr(6));
    }
    return s;
}

bool StartLogged(CChildProcess& child, const std::string& program,
                 const std::vector<std::string>& args, const std::string& logFile, int fileLimit) {
    const std::string limit =
        fileLimit > 0 ? "ulimit -Sn " + std::to_string(fileLimit) + " && " : std::string();
    std::vector<std::string> shell = {"-c", limit + "exec \"$0\" \"$@\" 2>>\"$KX507_BENCH_LOG\"",
                                      program};
    shell.insert(shell.end(), args.begin(), args.end());
    return child.Start("/bin/sh", shell, {"KX507_BENCH_LOG=" + logFile});
}
