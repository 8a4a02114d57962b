#include "BridgeLog.h"

#include "bridge/LogWriter.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

const char* LogLevelWord(LogLevel level) {
    switch (level) {
    case LogLevel::Error:
        return "error";
    case LogLevel::Warning:
        return "warning";
    case LogLevel::Info:
        return "info";
    case LogLevel::Debug:
        return "trace";
    }
    return "info";
}

namespace {

const char* LevelColour(LogLevel level) {
    switch (level) {
    case LogLevel::Error:
        return "\033[31m";
    case LogLevel::Warning:
        return "\033[33m";
    default:
        return "";
    }
}

std::atomic<ILogTap*> g_tap{nullptr};

} // namespace

void CBridgeLog::SetTap(ILogTap* tap) {
    g_tap.store(tap);
}

CBridgeLog::CBridgeLog(std::FILE* out, std::string id, bool journal, bool colour)
    : m_out(out), m_id(std::move(id)), m_journal(journal), m_colour(colour) {}

bool IsJournalStream(const char* journalStream, int fd) {
    if (journalStream == nullptr)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int used = 0;
    if (std::sscanf(journalStream, "%llu:%llu%n", &device, &inode, &used) != 2 ||
        journalStream[used] != '\0')
        return false;
    struct stat st {};
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

CBridgeLog CBridgeLog::ForStream(std::FILE* out, const std::string& id) {
    const int fd = fileno(out);
    const char* term = std::getenv("TERM");
    const bool tty = isatty(fd) == 1;
    return CBridgeLog(out, id, IsJournalStream(std::getenv("JOURNAL_STREAM"), fd),
                      tty && term != nullptr && std::string(term) != "dumb" &&
                          std::getenv("NO_COLOR") == nullptr);
}

CBridgeLog CBridgeLog::ForStderr(const std::string& id) {
    return ForStream(stderr, id);
}

std::string CBridgeLog::Format(LogLevel level, const std::string& text,
                               Clock::time_point when) const {
    std::string line;
    if (m_journal) {
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    } else {
        const std::time_t seconds = Clock::to_time_t(when);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
            1000;
        std::tm local{};
        localtime_r(&seconds, &local);
        char stamp[40];
        const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
        std::snprintf(stamp + n, sizeof stamp - n, ".%03d ", static_cast<int>(ms));
        line += stamp;
    }
    line += "kx507-bridge";
    if (!m_id.empty())
        line += "[" + m_id + "]";
    line += ": ";
    const char* colour = m_colour ? LevelColour(level) : "";
    line += colour;
    line += LogLevelWord(level);
    if (*colour != '\0')
        line += "\033[0m";
    line += ": ";
    // One event, one line, whatever a device or a payload carried.
    for (const char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return line;
}

namespace {
std::atomic<CLogWriter*> g_writer{nullptr};
} // namespace

void CBridgeLog::SetWriter(CLogWriter* writer) {
    g_writer.store(writer);
}

void CBridgeLog::Line(LogLevel level, const std::string& text) {
    std::string line = Format(level, text) + "\n";
    bool written = false;
    CLogWriter* writer = g_writer.load();
    if (writer != nullptr && writer->Out() == m_out) {
        written = writer->Push(std::move(line), level);
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        written = std::fputs(line.c_str(), m_out) >= 0;
        written = std::fflush(m_out) == 0 && written;
    }
    Tap(level, text, written);
}

void CBridgeLog::Tap(LogLevel level, const std::string& text, bool written) const {
    if (ILogTap* tap = g_tap.load())
        tap->OnLine(level, m_id, text, written);
}
