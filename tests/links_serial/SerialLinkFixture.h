// A running serial link on the slave side of some pseudo-terminal, with the
// protocol state of a link that passed its version check.
#pragma once

#include "links/SerialPort.h"
#include "support/ProtocolFixture.h"

#include <memory>
#include <string>

class SerialLinkFixture : public ProtocolFixture {
protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        m_session.m_nLinkKind = LINK_SERIAL;
        m_session.SyncState(1); // as after an accepted version: polls are state queries
    }
    void TearDown() override {
        m_port.reset(); // closes the link
        ProtocolFixture::TearDown();
    }
    void StartLink(const std::string& path, const SerialTimings& timings,
                   DWORD mask = EV_RXCHAR | EV_RXFLAG | EV_CTS) {
        m_port = std::make_unique<CSerialPort>(m_session, timings);
        ASSERT_EQ(m_port->Open(path.c_str(), 9600, 'N', 8, 1, mask, 512), 1);
        ASSERT_EQ(m_port->StartThread(), 1);
    }

    std::unique_ptr<CSerialPort> m_port;
};
