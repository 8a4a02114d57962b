#include "LogWriter.h"

CLogWriter::CLogWriter(std::FILE* out, const std::string& logId, std::size_t capacity,
                       std::function<void()> dropped)
    : m_out(out), m_log(CBridgeLog::ForStream(out, logId)), m_capacity(capacity),
      m_onDropped(std::move(dropped)), m_thread([this] { Run(); }) {
    CBridgeLog::SetWriter(this);
}

CLogWriter::~CLogWriter() {
    CBridgeLog::SetWriter(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

bool CLogWriter::Push(std::string line, LogLevel level) {
    bool queued = false;
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::size_t room = level == LogLevel::Debug ? m_capacity / 2 : m_capacity;
        if (m_lines.size() < room) {
            m_lines.push_back(std::move(line));
            queued = true;
        } else {
            firstDrop = m_unreported++ == 0;
            if (firstDrop)
                m_dropping.store(true);
        }
    }
    if (queued)
        m_wake.notify_one();
    if (firstDrop && m_onDropped)
        m_onDropped();
    return queued;
}

void CLogWriter::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_lines.empty() || m_unreported > 0; });
        if (m_lines.empty() && m_unreported == 0)
            return; // stopped, all written
        const std::uint64_t dropped = m_unreported;
        m_unreported = 0;
        if (dropped > 0) {
            m_reported.fetch_add(dropped);
            m_dropping.store(false);
        }
        std::deque<std::string> lines;
        lines.swap(m_lines);
        lock.unlock();
        // Blocks while the log does not drain; the queue fills (and drops) meanwhile.
        if (dropped > 0) {
            const std::string text =
                std::to_string(dropped) + " log lines dropped: the log did not keep up";
            std::fputs((m_log.Format(LogLevel::Warning, text) + "\n").c_str(), m_out);
            m_log.Tap(LogLevel::Warning, text, true);
            if (m_onDropped)
                m_onDropped();
        }
        for (const std::string& line : lines)
            std::fputs(line.c_str(), m_out);
        std::fflush(m_out);
        lock.lock();
    }
}
