// Collects the trace lines written while it lives (whether or not
// KX507_TRACE is set).
#pragma once

#include "platform/Trace.h"

#include <mutex>
#include <string>
#include <vector>

class TraceCapture {
public:
    TraceCapture() {
        SetTraceSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~TraceCapture() { SetTraceSink({}); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The lines that contain `part`.
    std::vector<std::string> With(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& line : Lines())
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
