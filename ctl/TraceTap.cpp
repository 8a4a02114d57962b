#include "TraceTap.h"

#include "connection/LinkKinds.h"

#include <cerrno>
#include <unistd.h>

void CTraceTap::OnFrame(const TappedFrame& frame) {
    const std::string line =
        FrameLine(frame.when, frame.direction, LinkKindName(frame.linkKind), frame.bytes,
                  frame.count, DecodeLanguage::English, frame.note, frame.written) +
        '\n';
    // One write per line: the kernel keeps it whole against the main thread's
    // own messages. A failed trace write is not the device's failure.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}
