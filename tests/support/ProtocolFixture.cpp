#include "ProtocolFixture.h"

#include "platform/Lock.h"

void ProtocolFixture::SetUp() {
    InitProtocolState();
    g_pMainDlg = &m_target;
}

void ProtocolFixture::TearDown() {
    g_pMainDlg = nullptr;
    m_command.ClearRequests();
    g_nLinkKind = LINK_NONE;
}

void ProtocolFixture::QueueRequest(BYTE subject) {
    std::lock_guard<std::mutex> lock(g_csComm);
    auto request = CreateRequest(CMD_QUERY, subject, 1);
    request->m_byFrame[BK_QUEUED] = 1;
    m_command.AddRequest(std::move(request));
}

std::vector<BYTE> ProtocolFixture::Snapshot(const BYTE* data, std::size_t size) const {
    std::lock_guard<std::mutex> lock(g_csComm);
    return std::vector<BYTE>(data, data + size);
}

std::size_t ProtocolFixture::QueuedCount() const {
    std::lock_guard<std::mutex> lock(g_csComm);
    return m_command.RequestCount();
}
