#include "LogTail.h"

#include <ctime>

void CLogTail::Add(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        ++m_last;
        if (m_lines.size() > kLines)
            m_lines.pop_front();
    }
    if (m_added)
        m_added();
}

std::vector<std::string> CLogTail::Since(std::uint64_t after, std::uint64_t& last) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    last = m_last;
    const std::uint64_t first = m_last - m_lines.size() + 1; // the number of m_lines.front()
    std::vector<std::string> lines;
    for (std::uint64_t n = std::max(first, after + 1); n <= m_last; ++n)
        lines.push_back(m_lines[static_cast<std::size_t>(n - first)]);
    return lines;
}

std::uint64_t CLogTail::Dropped() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

void CLogTail::OnLine(LogLevel level, const std::string& id, const std::string& text,
                      bool written) {
    if (!written) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_dropped;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    std::string line = std::string(stamp) + " " + LogLevelWord(level) + " ";
    if (!id.empty())
        line += "[" + id + "] ";
    for (const char c : text)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    Add(line);
}
