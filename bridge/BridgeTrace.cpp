#include "BridgeTrace.h"

void CBridgeTrace::OnFrame(const TappedFrame& frame) {
    m_log.Line(LogLevel::Debug,
               FrameLine(frame.when, frame.direction, frame.linkKind, frame.bytes, frame.count));
}
