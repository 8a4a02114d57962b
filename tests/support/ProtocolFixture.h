// Fixture for tests that run a link worker: fresh protocol state, the one
// CCommand, and a recording target installed as the window.
#pragma once

#include "RecordingTarget.h"
#include "protocol/Command.h"

#include <gtest/gtest.h>

class ProtocolFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Queues a query the way the window does: under g_csComm, Queued set.
    // Uses g_nLinkKind, so set it first.
    void QueueRequest(BYTE subject);
    // Snapshot of a buffer or variable under g_csComm.
    std::vector<BYTE> Snapshot(const BYTE* data, std::size_t size) const;
    std::size_t QueuedCount() const;

    CRecordingTarget m_target;
    CCommand m_command;
};
