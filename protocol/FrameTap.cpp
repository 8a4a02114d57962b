#include "FrameTap.h"

namespace frametap_detail {

std::atomic<IFrameTap*> g_tap{nullptr};

void Deliver(IFrameTap* tap, FrameDirection direction, int linkKind, const std::uint8_t* bytes,
             std::size_t count) {
    tap->OnFrame({std::chrono::system_clock::now(), direction, linkKind, bytes, count});
}

} // namespace frametap_detail

void SetFrameTap(IFrameTap* tap) {
    frametap_detail::g_tap.store(tap, std::memory_order_release);
}
