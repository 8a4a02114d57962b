// Debug trace: printf-style lines to stderr when KX507_TRACE is set.
#pragma once

#if defined(__GNUC__)
#define KX507_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define KX507_PRINTF(a, b)
#endif

void Trace(const char* format, ...) KX507_PRINTF(1, 2);
bool TraceEnabled();
