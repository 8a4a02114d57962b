#include "SendData.h"

#include <cstring>

CSendData::CSendData() {
    std::memset(m_byFrame, 0, sizeof m_byFrame);
    m_byFrame[0] = m_byFrame[1] = m_byFrame[2] = SYNC_BYTE;
    m_byFrame[3] = HEADER_END;
    m_byFrame[BK_END_COPY] = FRAME_END;
}

std::unique_ptr<CSendData> CreateRequest(BYTE command, BYTE subject, BYTE arg) {
    auto request = std::make_unique<CSendData>();
    BYTE* p = request->m_byFrame;
    p[OFF_LINK] = static_cast<BYTE>(g_nLinkKind & 0xFF);
    p[OFF_RESERVED] = 0;
    p[OFF_CMD] = command;
    p[OFF_ECHO] = 0;
    p[OFF_SUBJECT] = subject;
    p[OFF_ARG] = arg;
    if (command == CMD_QUERY) {
        p[OFF_LENGTH] = REQUEST_LENGTH;
        std::memset(p + OFF_PAYLOAD, 0, STATE_SIZE);
    }
    FinishFrame(p);
    return request;
}
