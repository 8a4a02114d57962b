/*
 * Sets up a blank request frame: zeroed, with the sync header and the closing end-copy marker.
 */
#include "SendData.h"

#include <cstring>

CSendData::CSendData() {
    std::memset(m_byFrame, 0, sizeof m_byFrame);
    m_byFrame[0] = m_byFrame[1] = m_byFrame[2] = SYNC_BYTE;
    m_byFrame[3] = HEADER_END;
    m_byFrame[BK_END_COPY] = FRAME_END;
}
