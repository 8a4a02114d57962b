// Debug trace: printf-style lines to stderr when KX507_TRACE is set.
#pragma once

#include <functional>
#include <string>

#if defined(__GNUC__)
#define KX507_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define KX507_PRINTF(a, b)
#endif

void Trace(const char* format, ...) KX507_PRINTF(1, 2);
bool TraceEnabled();

// While a sink is set, every trace line also goes to it, whether or not
// KX507_TRACE is set (tests and tools capture the lines this way). It is
// called on the tracing thread, under a lock: it must not trace itself.
// An empty function removes it.
using TraceSink = std::function<void(const std::string& line)>;
void SetTraceSink(TraceSink sink);
