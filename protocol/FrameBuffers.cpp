#include "FrameBuffers.h"

#include <atomic>

namespace {

std::atomic<NonceSource> g_nonceSource{nullptr};

} // namespace

void SetNonceSource(NonceSource source) {
    g_nonceSource.store(source);
}

NonceSource CurrentNonceSource() {
    return g_nonceSource.load();
}

BYTE FrameCheck(const BYTE* frame) {
    const std::size_t last = OFF_PAYLOAD + frame[OFF_LENGTH]; // one past 11+Length
    BYTE x = 0;
    for (std::size_t i = OFF_CMD; i < last && i < FRAME_BUF_SIZE; ++i)
        x ^= frame[i];
    return x;
}
