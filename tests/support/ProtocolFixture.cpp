#include "ProtocolFixture.h"

#include "platform/Lock.h"
#include "protocol/FrameBuffers.h"
#include "protocol/SendData.h"

#include <atomic>

namespace {

std::atomic<int> g_fixedNonce{0};

int FixedNonce() {
    return g_fixedNonce.load();
}

} // namespace

void ProtocolFixture::SetUp() {
    InitProtocolState();
    g_pMainDlg = &m_target;
}

void ProtocolFixture::TearDown() {
    g_pMainDlg = nullptr;
    m_command.ClearRequests();
    SetNonceSource(nullptr);
    g_nLinkKind = LINK_NONE;
}

void ProtocolFixture::UseFixedNonce(int nonce) {
    g_fixedNonce.store(nonce);
    SetNonceSource(FixedNonce);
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

void ProtocolFixture::PrepareFrame() {
    BYTE* send = SendBufFor(g_nLinkKind);
    if (m_command.HasRequest())
        m_command.CopyFirstRequest(send);
    else
        BuildPollFrame();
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
