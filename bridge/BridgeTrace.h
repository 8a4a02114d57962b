// kx507-bridge --trace: every frame exchanged with the switcher as one
// decoded log line, through the bridge's log (which keeps lines whole).
#pragma once

#include "bridge/BridgeLog.h"
#include "protocol/FrameTap.h"

class CBridgeTrace final : public IFrameTap {
public:
    explicit CBridgeTrace(CBridgeLog& log) : m_log(log) {}
    void OnFrame(const TappedFrame& frame) override;

private:
    CBridgeLog& m_log;
};
