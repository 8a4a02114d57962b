// The protocol handler: reassembles reply bytes in the link's receive buffer,
// checks and interprets them, and keeps the pending-request queue. One per
// session, working on that session's buffers and state. Every operation but
// ClearRequests runs with the session's m_csComm held.
#pragma once

#include "FrameDecode.h"
#include "SendData.h"

#include <vector>

class CSession;

class CCommand {
public:
    explicit CCommand(CSession& session);
    virtual ~CCommand() = default;
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;

    // Hands received bytes of link `kind` to the reassembly. Returns 1 when a
    // complete reply was accepted and handled (both buffers of the link reset).
    int Receive(int kind, const BYTE* data, int count);
    int CheckFrame(BYTE* frame);
    int OnStateReply(const BYTE* frame);
    int OnVersionReply(const BYTE* frame);
    void ResetBuffers(int kind, int withSend);

    void AddRequest(std::unique_ptr<CSendData> request);
    int HasRequest() const;
    int CopyFirstRequest(BYTE* buffer) const;
    void DropFirstRequest();
    void ResetAndDrop(int kind);
    void ClearRequests();
    std::size_t RequestCount() const { return m_queue.size(); }

    CSendDataQueue m_queue;

private:
    // Received bytes that make no reply, gathered per link so that a link
    // that hands over one byte at a time still shows them as one run.
    void TapRaw(int kind, WireNote note, const BYTE* bytes, std::size_t count);
    void FlushRaw(int kind);
    struct RawRun {
        WireNote note = WireNote::Noise;
        std::vector<BYTE> bytes;
    };
    RawRun m_raw[4]; // by link kind

    CSession& m_session;
};
