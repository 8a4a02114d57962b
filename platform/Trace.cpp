#include "Trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_sinkLock;
TraceSink g_sink;                   // guarded by g_sinkLock
std::atomic<bool> g_hasSink{false}; // spares the lock while no sink is set

} // namespace

bool TraceEnabled() {
    static const bool enabled = std::getenv("KX507_TRACE") != nullptr;
    return enabled;
}

void SetTraceSink(TraceSink sink) {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    g_sink = std::move(sink);
    g_hasSink = static_cast<bool>(g_sink);
}

void Trace(const char* format, ...) {
    const bool toStderr = TraceEnabled();
    if (!toStderr && !g_hasSink.load())
        return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, args);
    va_end(args);
    if (toStderr)
        std::fputs(line.c_str(), stderr);
    if (g_hasSink.load()) {
        std::lock_guard<std::mutex> lock(g_sinkLock);
        if (g_sink)
            g_sink(line);
    }
}
