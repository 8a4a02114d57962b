/*
 * Stamps a tapped frame with the current system time and passes it to the given observer's
 * OnFrame.
 */
#include "FrameTap.h"

namespace frametap_detail {

void Deliver(IFrameTap* tap, FrameDirection direction, int linkKind, const std::uint8_t* bytes,
             std::size_t count, WireNote note, std::size_t written) {
    tap->OnFrame(
        {std::chrono::system_clock::now(), direction, linkKind, bytes, count, note, written});
}

} // namespace frametap_detail
