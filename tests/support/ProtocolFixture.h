// Fixture for the protocol and link tests: a fresh session with a recording
// target installed as the window.
#pragma once

#include "RecordingTarget.h"
#include "ReplyFrames.h"
#include "protocol/Session.h"

#include <gtest/gtest.h>

class ProtocolFixture : public ::testing::Test {
protected:
    using Bytes = testframes::Bytes;

    void SetUp() override;
    void TearDown() override;

    // Every frame built from now on carries this nonce (until TearDown).
    static void UseFixedNonce(int nonce);

    // Queues a query the way the window does: under m_csComm, Queued set.
    // Uses m_nLinkKind, so set it first.
    void QueueRequest(BYTE subject);
    // Snapshot of a buffer or variable under m_csComm.
    std::vector<BYTE> Snapshot(const BYTE* data, std::size_t size) const;
    std::size_t QueuedCount() const;

    // What a link does, without its thread (no worker may run meanwhile).
    // Puts the first queued request, or else a poll, in the current link's
    // send buffer.
    void PrepareFrame();
    int Feed(int kind, const Bytes& bytes);
    int FeedByteByByte(int kind, const Bytes& bytes); // the last call's result

    CRecordingTarget m_target;
    CSession m_session;
    CCommand& m_command = m_session.m_command;
};
