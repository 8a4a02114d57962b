// Thread start, sleep and the hand-over annotations for ThreadSanitizer.
#pragma once

#include <chrono>
#include <thread>

inline void Sleep(int milliseconds) {
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

#if defined(KX507_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// Qt is not instrumented: mark the hand-over of an event object between threads.
#define KX507_TSAN_RELEASE(p) __tsan_release(static_cast<void*>(p))
#define KX507_TSAN_ACQUIRE(p) __tsan_acquire(static_cast<void*>(p))
#else
#define KX507_TSAN_RELEASE(p) ((void)0)
#define KX507_TSAN_ACQUIRE(p) ((void)0)
#endif
