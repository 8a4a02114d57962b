#include "BridgeTrace.h"

#include "connection/LinkKinds.h"

void CBridgeTrace::OnFrame(const TappedFrame& frame) {
    m_log.Line(LogLevel::Debug, FrameLine(frame.when, frame.direction, LinkKindName(frame.linkKind),
                                          frame.bytes, frame.count));
}
