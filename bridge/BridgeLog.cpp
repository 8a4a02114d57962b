#include "BridgeLog.h"

#include <atomic>
#include <cstdlib>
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

CBridgeLog CBridgeLog::ForStderr(const std::string& id) {
    const char* journal = std::getenv("JOURNAL_STREAM");
    const char* term = std::getenv("TERM");
    const bool tty = isatty(STDERR_FILENO) == 1;
    return CBridgeLog(stderr, id, journal != nullptr && *journal != '\0',
                      tty && term != nullptr && std::string(term) != "dumb" &&
                          std::getenv("NO_COLOR") == nullptr);
}

std::string CBridgeLog::Format(LogLevel level, const std::string& text) const {
    std::string line;
    if (m_journal) {
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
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

void CBridgeLog::Line(LogLevel level, const std::string& text) {
    const std::string line = Format(level, text) + "\n";
    bool written = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        written = std::fputs(line.c_str(), m_out) >= 0;
        written = std::fflush(m_out) == 0 && written;
    }
    if (ILogTap* tap = g_tap.load())
        tap->OnLine(level, m_id, text, written);
}
