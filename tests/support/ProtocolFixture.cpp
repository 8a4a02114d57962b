#include "ProtocolFixture.h"

#include <atomic>

namespace {

std::atomic<int> g_fixedNonce{0};

int FixedNonce() {
    return g_fixedNonce.load();
}

} // namespace

void ProtocolFixture::SetUp() {
    m_session.m_pMainDlg = &m_target;
}

void ProtocolFixture::TearDown() {
    m_session.m_pMainDlg = nullptr;
    m_command.ClearRequests();
    SetNonceSource(nullptr);
    m_session.m_nLinkKind = LINK_NONE;
}

void ProtocolFixture::UseFixedNonce(int nonce) {
    g_fixedNonce.store(nonce);
    SetNonceSource(FixedNonce);
}

void ProtocolFixture::QueueRequest(BYTE subject) {
    std::lock_guard<std::mutex> lock(m_session.m_csComm);
    auto request = m_session.CreateRequest(CMD_QUERY, subject, 1);
    request->m_byFrame[BK_QUEUED] = 1;
    m_command.AddRequest(std::move(request));
}

std::vector<BYTE> ProtocolFixture::Snapshot(const BYTE* data, std::size_t size) const {
    std::lock_guard<std::mutex> lock(m_session.m_csComm);
    return std::vector<BYTE>(data, data + size);
}

std::size_t ProtocolFixture::QueuedCount() const {
    std::lock_guard<std::mutex> lock(m_session.m_csComm);
    return m_command.RequestCount();
}

void ProtocolFixture::PrepareFrame() {
    BYTE* send = m_session.SendBufFor(m_session.m_nLinkKind);
    if (m_command.HasRequest())
        m_command.CopyFirstRequest(send);
    else
        m_session.BuildPollFrame();
}

int ProtocolFixture::Feed(int kind, const Bytes& bytes) {
    return m_command.Receive(kind, bytes.data(), static_cast<int>(bytes.size()));
}

int ProtocolFixture::FeedByteByByte(int kind, const Bytes& bytes) {
    int last = 0;
    for (BYTE b : bytes)
        last = m_command.Receive(kind, &b, 1);
    return last;
}
