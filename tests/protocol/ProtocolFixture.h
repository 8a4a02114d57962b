// Fresh protocol state, a fixed nonce and a recording message target.
#pragma once

#include "platform/MessageTarget.h"
#include "protocol/Command.h"
#include "protocol/FrameBuffers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

// One recorded PostMessage call; the defaulted == lets tests compare whole vectors of them with
// EXPECT_EQ.
struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted&) const = default;
};

// Keeps posts in call order; for a box only the text is kept, and the title and icon are dropped.
class RecordingTarget : public IMessageTarget {
public:
    void PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        posted.push_back({message, wParam, lParam});
    }
    void PostBox(const std::string&, const std::string& text, BoxIcon) override {
        boxes.push_back(text);
    }
    std::vector<Posted> posted;
    std::vector<std::string> boxes;
};

using Bytes = std::vector<BYTE>;

// Declared inline so every test file shares one variable; the nonce source reads it on each call,
// so a test can change it after SetUp.
inline int g_fixedNonce = 0;

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitProtocolState();
        g_fixedNonce = 0;
        SetNonceSource([] { return g_fixedNonce; });
        // Protocol messages are posted into this fixture's recorder; TearDown clears the pointer
        // before the recorder is destroyed.
        g_pMainDlg = &target;
    }
    void TearDown() override {
        g_pMainDlg = nullptr;
        SetNonceSource(nullptr);
        g_nLinkKind = LINK_NONE;
    }

    // A device reply for link `kind`: header, code, link, nonce, echo, subject, arg, payload,
    // check, end.
    static Bytes Reply(BYTE code, int kind, BYTE subject, BYTE arg, const Bytes& payload,
                       BYTE nonce = 0, BYTE echo = 0) {
        // Built byte by byte: GCC 12 at -O2 misreads a vector insert here (-Warray-bounds).
        Bytes f;
        // 12 header bytes, the payload, then the check and end bytes: payload size plus 14.
        f.reserve(payload.size() + 14);
        for (BYTE b :
             {BYTE{0x5A}, BYTE{0x5A}, BYTE{0x5A}, BYTE{0xAE}, code, static_cast<BYTE>(kind), nonce,
              BYTE{0}, echo, subject, arg, static_cast<BYTE>(payload.size())})
            f.push_back(b);
        for (BYTE b : payload)
            f.push_back(b);
        // The check is the XOR of everything after the four 0x5A/0xAE bytes; e.g. code 0x01, kind
        // 2 and all other fields 0 with no payload give 0x03.
        BYTE x = 0;
        for (std::size_t i = 4; i < f.size(); ++i)
            x ^= f[i];
        f.push_back(x);
        f.push_back(0xAA);
        return f;
    }
    static Bytes Payload15(std::initializer_list<BYTE> head) {
        Bytes p(head);
        // A head shorter than 15 bytes is padded with zeros; a longer one is cut to 15.
        p.resize(15, 0);
        return p;
    }
    static Bytes VersionPayload(const std::string& text, BYTE host = 1) {
        Bytes p(text.begin(), text.end());
        p.resize(15, 0);
        // Byte 14 is always the host byte, so text of 15 or more characters loses its 15th.
        p[14] = host;
        return p;
    }
    int Feed(int kind, const Bytes& bytes) {
        return command.Receive(kind, bytes.data(), static_cast<int>(bytes.size()));
    }
    int FeedByteByByte(int kind, const Bytes& bytes) {
        // Only the result of the last one-byte Receive is returned; an empty input returns 0.
        int last = 0;
        for (BYTE b : bytes)
            last = command.Receive(kind, &b, 1);
        return last;
    }
    void QueueQuery(BYTE subject) {
        auto request = CreateRequest(CMD_QUERY, subject, 1);
        // The request is marked queued before ownership moves into the command.
        request->m_byFrame[BK_QUEUED] = 1;
        command.AddRequest(std::move(request));
    }
    // Puts the first queued request (or a poll) in flight on the current link.
    void PrepareFrame() {
        // The test must set g_nLinkKind first; the frame goes into that link's send buffer.
        BYTE* send = SendBufFor(g_nLinkKind);
        if (command.HasRequest())
            command.CopyFirstRequest(send);
        else
            BuildPollFrame();
    }

    RecordingTarget target;
    CCommand command;
};
