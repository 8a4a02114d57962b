#include "MetricsText.h"

#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A label value: backslash, quote and newline escaped.
std::string Label(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? 'n' : c;
    }
    return out;
}

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

class CMetricsWriter {
public:
    void Family(const char* name, const char* type, const char* help) {
        m_text +=
            std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void Sample(const std::string& name, const std::string& labels, double value) {
        m_text += name;
        if (!labels.empty()) {
            m_text += '{';
            m_text += labels;
            m_text += '}';
        }
        m_text += ' ';
        m_text += Number(value);
        m_text += '\n';
    }
    std::string& Text() { return m_text; }

private:
    std::string m_text;
};

std::string Switcher(const SwitcherRow& row) {
    return "switcher=\"" + Label(row.id) + "\"";
}

} // namespace

ProcessStats ReadProcessStats() {
    ProcessStats stats;
    if (DIR* dir = opendir("/proc/self/fd")) {
        long count = 0;
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
        stats.openFds = count - 1; // the listing's own descriptor
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        stats.maxFds = static_cast<long>(limit.rlim_cur);
    if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
        long pages = 0;
        long resident = 0;
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) == 2) {
            const long page = sysconf(_SC_PAGESIZE);
            stats.virtualBytes = static_cast<std::int64_t>(pages) * page;
            stats.residentBytes = static_cast<std::int64_t>(resident) * page;
        }
        std::fclose(statm);
    }
    return stats;
}

std::string MetricsText(const std::vector<SwitcherRow>& rows, const BridgeHealth& health,
                        const ProcessStats& process) {
    CMetricsWriter w;
    w.Family("kx507_switcher_online", "gauge", "1 while the switcher is online");
    for (const SwitcherRow& row : rows)
        w.Sample("kx507_switcher_online", Switcher(row), row.online ? 1 : 0);
    w.Family("kx507_switcher_path", "gauge", "the switcher's path: 0 A, 1 B, -1 not known");
    for (const SwitcherRow& row : rows)
        w.Sample("kx507_switcher_path", Switcher(row), row.path);
    w.Family("kx507_switcher_exchanges_total", "counter", "exchanges the switcher answered");
    for (const SwitcherRow& row : rows)
        w.Sample("kx507_switcher_exchanges_total", Switcher(row),
                 static_cast<double>(row.exchanges));
    w.Family("kx507_switcher_errors_total", "counter",
             "errors by kind: refused commands and payloads, offline, version, slave");
    for (const SwitcherRow& row : rows)
        for (const auto& [kind, count] : row.errors)
            w.Sample("kx507_switcher_errors_total", Switcher(row) + ",kind=\"" + Label(kind) + "\"",
                     static_cast<double>(count));
    w.Family("kx507_switcher_last_seen_timestamp_seconds", "gauge",
             "when the switcher last answered, seconds since the epoch; 0 never");
    for (const SwitcherRow& row : rows)
        w.Sample("kx507_switcher_last_seen_timestamp_seconds", Switcher(row),
                 static_cast<double>(row.lastSeenMs) / 1000.0);
    w.Family("kx507_switcher_command_latency_seconds", "histogram",
             "from a switch sent to the device to its acknowledgement");
    for (const SwitcherRow& row : rows) {
        const std::string name = "kx507_switcher_command_latency_seconds";
        for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i)
            w.Sample(name + "_bucket", Switcher(row) + ",le=\"" + Number(kLatencyBuckets[i]) + "\"",
                     static_cast<double>(row.latencyCounts[i]));
        w.Sample(name + "_bucket", Switcher(row) + ",le=\"+Inf\"",
                 static_cast<double>(row.latencyCount));
        w.Sample(name + "_sum", Switcher(row), row.latencySum);
        w.Sample(name + "_count", Switcher(row), static_cast<double>(row.latencyCount));
    }
    w.Family("kx507_broker_connected", "gauge", "1 while the broker connection is up");
    w.Sample("kx507_broker_connected", "", health.brokerConnected ? 1 : 0);
    w.Family("kx507_broker_reconnects_total", "counter",
             "connections to the broker after the first");
    w.Sample("kx507_broker_reconnects_total", "", static_cast<double>(health.brokerReconnects));
    w.Family("process_start_time_seconds", "gauge",
             "start of the process, seconds since the epoch");
    w.Sample("process_start_time_seconds", "", static_cast<double>(health.startedMs) / 1000.0);
    if (process.openFds >= 0) {
        w.Family("process_open_fds", "gauge", "open file descriptors");
        w.Sample("process_open_fds", "", static_cast<double>(process.openFds));
    }
    if (process.maxFds >= 0) {
        w.Family("process_max_fds", "gauge", "the limit of open file descriptors");
        w.Sample("process_max_fds", "", static_cast<double>(process.maxFds));
    }
    if (process.residentBytes >= 0) {
        w.Family("process_resident_memory_bytes", "gauge", "resident memory");
        w.Sample("process_resident_memory_bytes", "", static_cast<double>(process.residentBytes));
        w.Family("process_virtual_memory_bytes", "gauge", "virtual memory");
        w.Sample("process_virtual_memory_bytes", "", static_cast<double>(process.virtualBytes));
    }
    return std::move(w.Text());
}
