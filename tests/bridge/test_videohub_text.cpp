// The Videohub protocol's text: requests parsed from a client's bytes (fed
// whole and one byte at a time), and the blocks the server writes.
#include "bridge/videohub/VideohubAddress.h"
#include "bridge/videohub/VideohubBlocks.h"
#include "bridge/videohub/VideohubParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Kind = VideohubRequest::Kind;
using Items = std::vector<std::pair<int, std::string>>;

struct Expected {
    Kind kind;
    std::string header;
    Items items;
};

struct ParseCase {
    const char* name;
    std::string bytes;
    std::vector<Expected> requests;
};

const std::string kLongLine(4097, 'x');
const std::string kLongBlock = [] {
    std::string text = "INPUT LABELS:\n";
    while (text.size() <= 65536)
        text += "0 " + std::string(1000, 'y') + "\n";
    return text + "\n";
}();

const ParseCase kParseCases[] = {
    {"Ping", "PING:\n\n", {{Kind::Ping, "PING", {}}}},
    {"PingWithCrLf", "PING:\r\n\r\n", {{Kind::Ping, "PING", {}}}},
    {"PingWithLinesIsRefused", "PING:\n0 0\n\n", {{Kind::Nak, "PING", {}}}},
    {"EmptyRoutingIsAQuery",
     "VIDEO OUTPUT ROUTING:\n\n",
     {{Kind::Query, "VIDEO OUTPUT ROUTING", {}}}},
    {"EveryKnownBlockEmptyIsAQuery",
     "PROTOCOL PREAMBLE:\n\nVIDEOHUB DEVICE:\n\nINPUT LABELS:\n\nOUTPUT LABELS:\n\n"
     "VIDEO OUTPUT LOCKS:\n\n",
     {{Kind::Query, "PROTOCOL PREAMBLE", {}},
      {Kind::Query, "VIDEOHUB DEVICE", {}},
      {Kind::Query, "INPUT LABELS", {}},
      {Kind::Query, "OUTPUT LABELS", {}},
      {Kind::Query, "VIDEO OUTPUT LOCKS", {}}}},
    {"RouteToB", "VIDEO OUTPUT ROUTING:\n0 1\n\n", {{Kind::Routing, "", {{0, "1"}}}}},
    {"RouteToA", "VIDEO OUTPUT ROUTING:\n0 0\n\n", {{Kind::Routing, "", {{0, "0"}}}}},
    {"LeadingZerosRouteToB", "VIDEO OUTPUT ROUTING:\n00 01\n\n", {{Kind::Routing, "", {{0, "1"}}}}},
    {"BlankLinesBetweenBlocksAreNothing",
     "\n\r\n\nPING:\n\n\n\nPING:\n\n",
     {{Kind::Ping, "", {}}, {Kind::Ping, "", {}}}},
    {"InputOutOfRange", "VIDEO OUTPUT ROUTING:\n0 2\n\n", {{Kind::Nak, "", {}}}},
    {"OutputOutOfRange", "VIDEO OUTPUT ROUTING:\n1 0\n\n", {{Kind::Nak, "", {}}}},
    {"NegativeIndex", "VIDEO OUTPUT ROUTING:\n-1 0\n\n", {{Kind::Nak, "", {}}}},
    {"SignedInput", "VIDEO OUTPUT ROUTING:\n0 +1\n\n", {{Kind::Nak, "", {}}}},
    {"HugeIndex", "VIDEO OUTPUT ROUTING:\n99999999999 0\n\n", {{Kind::Nak, "", {}}}},
    {"RouteWithoutInput", "VIDEO OUTPUT ROUTING:\n0\n\n", {{Kind::Nak, "", {}}}},
    {"RouteWithText", "VIDEO OUTPUT ROUTING:\n0 A\n\n", {{Kind::Nak, "", {}}}},
    {"OneBadLineRefusesTheBlock", "VIDEO OUTPUT ROUTING:\n0 1\n0 7\n\n", {{Kind::Nak, "", {}}}},
    {"UnknownBlock", "VIDEO MONITORING OUTPUT ROUTING:\n0 0\n\n", {{Kind::Nak, "", {}}}},
    {"UnknownEmptyBlock", "CONFIGURATION:\n\n", {{Kind::Nak, "", {}}}},
    {"NoHeader", "0 1\n\n", {{Kind::Nak, "", {}}}},
    {"LowerCaseHeader", "ping:\n\n", {{Kind::Nak, "", {}}}},
    {"DeviceBlockIsNotWritable", "VIDEOHUB DEVICE:\nFriendly name: x\n\n", {{Kind::Nak, "", {}}}},
    {"InputLabels",
     "INPUT LABELS:\n0 Camera 1\n1 Play\tout\n\n",
     {{Kind::InputLabels, "", {{0, "Camera 1"}, {1, "Play\tout"}}}}},
    {"Utf8Label",
     "OUTPUT LABELS:\n0 \xe4\xb8\xbb\xe8\xbe\x93\xe5\x87\xba\n\n",
     {{Kind::OutputLabels, "", {{0, "\xe4\xb8\xbb\xe8\xbe\x93\xe5\x87\xba"}}}}},
    {"EmptyLabel", "INPUT LABELS:\n0 \n\n", {{Kind::Nak, "", {}}}},
    {"InputLabelOutOfRange", "INPUT LABELS:\n2 X\n\n", {{Kind::Nak, "", {}}}},
    {"OutputLabelOutOfRange", "OUTPUT LABELS:\n1 X\n\n", {{Kind::Nak, "", {}}}},
    {"LockOwnUnlockForce",
     "VIDEO OUTPUT LOCKS:\n0 O\n\nVIDEO OUTPUT LOCKS:\n0 U\n\nVIDEO OUTPUT LOCKS:\n0 F\n\n",
     {{Kind::Locks, "", {{0, "O"}}}, {Kind::Locks, "", {{0, "U"}}}, {Kind::Locks, "", {{0, "F"}}}}},
    {"LockLetterLIsTheDevicesOnly", "VIDEO OUTPUT LOCKS:\n0 L\n\n", {{Kind::Nak, "", {}}}},
    {"LockOutOfRange", "VIDEO OUTPUT LOCKS:\n1 O\n\n", {{Kind::Nak, "", {}}}},
    {"BinaryByteRefusesTheBlockOnly",
     "VIDEO OUTPUT ROUTING:\n0 \x01\x00 1\n\nPING:\n\n"s,
     {{Kind::Nak, "", {}}, {Kind::Ping, "", {}}}},
    {"BinaryHeader", "\x00\x7f:\n\nPING:\n\n"s, {{Kind::Nak, "", {}}, {Kind::Ping, "", {}}}},
    {"LineOverTheBound",
     "INPUT LABELS:\n0 " + kLongLine + "\n\nPING:\n\n",
     {{Kind::Nak, "", {}}, {Kind::Ping, "", {}}}},
    {"LineAtTheBound",
     "INPUT LABELS:\n0 " + std::string(4094, 'x') + "\n\n",
     {{Kind::InputLabels, "", {{0, std::string(4094, 'x')}}}}},
    {"BlockOverTheBound", kLongBlock + "PING:\n\n", {{Kind::Nak, "", {}}, {Kind::Ping, "", {}}}},
    {"UnfinishedBlockIsHeld", "VIDEO OUTPUT ROUTING:\n0 1\n", {}},
};

std::vector<VideohubRequest> Parse(const std::string& bytes, bool bytewise) {
    CVideohubParser parser(2, 1);
    std::vector<VideohubRequest> out;
    if (bytewise) {
        for (const char c : bytes)
            parser.Feed(&c, 1, out);
    } else {
        parser.Feed(bytes.data(), bytes.size(), out);
    }
    return out;
}

class VideohubParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VideohubParse, GivesOneRequestPerBlock) {
    const ParseCase& c = GetParam();
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "one byte at a time" : "whole");
        const std::vector<VideohubRequest> got = Parse(c.bytes, bytewise);
        ASSERT_EQ(got.size(), c.requests.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.requests[i].kind) << i << ": " << got[i].why;
            if (!c.requests[i].header.empty()) {
                EXPECT_EQ(got[i].header, c.requests[i].header) << i;
            }
            EXPECT_EQ(got[i].items, c.requests[i].items) << i;
            EXPECT_EQ(got[i].kind == Kind::Nak, !got[i].why.empty()) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, VideohubParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(VideohubParser, HoldsNoMoreThanItsBoundsWhateverItIsFed) {
    CVideohubParser parser(2, 1);
    std::vector<VideohubRequest> out;
    // A client that never ends its line, then one that never ends its block.
    const std::string chunk(1000, 'z');
    for (int i = 0; i < 200; ++i)
        parser.Feed(chunk.data(), chunk.size(), out);
    EXPECT_LE(parser.Held(), 4096u);
    const std::string line = "0 " + std::string(1000, 'y') + "\n";
    parser.Feed("\n\nINPUT LABELS:\n", 16, out);
    for (int i = 0; i < 200; ++i)
        parser.Feed(line.data(), line.size(), out);
    EXPECT_LE(parser.Held(), 65536u + 4096u);
    parser.Feed("\n", 1, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].kind, Kind::Nak);
    EXPECT_EQ(out[1].kind, Kind::Nak);
    EXPECT_EQ(parser.Held(), 0u);
}

TEST(VideohubBlocks, WritesTheDumpsBlocksInTheProtocolsForm) {
    VideohubDeviceInfo info;
    info.present = true;
    info.modelName = "KX507";
    info.friendlyName = "Studio 1";
    info.uniqueId = "0123456789AB";
    EXPECT_EQ(VideohubPreamble(), "PROTOCOL PREAMBLE:\nVersion: 2.3\n\n");
    EXPECT_EQ(VideohubDeviceBlock(info),
              "VIDEOHUB DEVICE:\nDevice present: true\nModel name: KX507\nFriendly name: Studio "
              "1\nUnique ID: 0123456789AB\nVideo inputs: 2\nVideo processing units: 0\nVideo "
              "outputs: 1\nVideo monitoring outputs: 0\nSerial ports: 0\n\n");
    info.present = false;
    EXPECT_EQ(VideohubDeviceBlock(info), "VIDEOHUB DEVICE:\nDevice present: false\n\n");
    EXPECT_EQ(VideohubItemsBlock(VideohubBlock::InputLabels, {{0, "A"}, {1, "B"}}),
              "INPUT LABELS:\n0 A\n1 B\n\n");
    EXPECT_EQ(VideohubItemsBlock(VideohubBlock::Routing, {{0, "1"}}),
              "VIDEO OUTPUT ROUTING:\n0 1\n\n");
    EXPECT_EQ(VideohubItemsBlock(VideohubBlock::Locks, {{0, "L"}}), "VIDEO OUTPUT LOCKS:\n0 L\n\n");
    EXPECT_EQ(VideohubAck(), "ACK\n\n");
    EXPECT_EQ(VideohubNak(), "NAK\n\n");
    EXPECT_EQ(VideohubEndPrelude(), "END PRELUDE:\n\n");
}

TEST(VideohubBlocks, WhatTheServerWritesParsesBackAsTheSameItems) {
    const Items labels = {{0, "Camera 1"}, {1, "Play out"}};
    const std::vector<VideohubRequest> got =
        Parse(VideohubItemsBlock(VideohubBlock::InputLabels, labels), false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, Kind::InputLabels);
    EXPECT_EQ(got[0].items, labels);
}

struct AllowCase {
    const char* name;
    std::string allow; // empty: the default
    std::string listen;
    std::uint32_t peer;
    bool taken;
};

const AllowCase kAllowCases[] = {
    {"LoopbackServerTakesLoopback", "", "127.0.0.1", 0x7F2F0001, true},
    {"LoopbackServerRefusesTheNetwork", "", "127.0.0.1", 0xC0000207, false},
    {"OperatorsAddressTakesAnyone", "", "192.0.2.2", 0xC6336401, true},
    {"ListInsideTheNetwork", "192.0.2.0/24", "192.0.2.2", 0xC00002FE, true},
    {"ListOutsideTheNetwork", "192.0.2.0/24", "192.0.2.2", 0xC0000301, false},
    {"ListRefusesLoopbackTooUnlessNamed", "192.0.2.0/24", "127.0.0.1", 0x7F000001, false},
    {"PlainAddressIsOneHost", "192.0.2.0/24, 127.0.0.1", "127.0.0.1", 0x7F000001, true},
    {"PlainAddressIsOnlyThatHost", "127.0.0.1", "127.0.0.1", 0x7F000002, false},
    {"SlashZeroIsEveryone", "0.0.0.0/0", "127.0.0.1", 0xC6336401, true},
    {"HostBitsOfTheNetworkIgnored", "192.0.2.77/24", "127.0.0.1", 0xC0000201, true},
};

class VideohubAllow : public ::testing::TestWithParam<AllowCase> {};

TEST_P(VideohubAllow, TakesOrRefusesThePeer) {
    const AllowCase& c = GetParam();
    std::vector<VideohubNetwork> allow;
    std::string error;
    if (!c.allow.empty()) {
        ASSERT_TRUE(ParseVideohubAllow(c.allow, allow, error)) << error;
    }
    EXPECT_EQ(VideohubAllowed(allow, c.listen, c.peer), c.taken);
}

INSTANTIATE_TEST_SUITE_P(Table, VideohubAllow, ::testing::ValuesIn(kAllowCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(VideohubAddress, ListenAndAllowTextsTakenAndRefused) {
    VideohubListen listen;
    std::string error;
    ASSERT_TRUE(ParseVideohubListen("9990", listen, error));
    EXPECT_EQ(listen.address, "127.0.0.1");
    EXPECT_EQ(listen.port, 9990);
    ASSERT_TRUE(ParseVideohubListen("192.0.2.2:9991", listen, error));
    EXPECT_EQ(listen.address, "192.0.2.2");
    EXPECT_EQ(listen.port, 9991);
    for (const char* bad : {"", "0", "65536", "x:9990", "192.0.2.2:", "9990x", ":9990"})
        EXPECT_FALSE(ParseVideohubListen(bad, listen, error)) << bad;
    std::vector<VideohubNetwork> allow;
    for (const char* bad : {"", "192.0.2.0/", "192.0.2.0/33", "192.0.2.0/-1", "host", "1.2.3.4,,"})
        EXPECT_FALSE(ParseVideohubAllow(bad, allow, error)) << bad;
}

TEST(VideohubUniqueId, TwelveHexDigitsStableAndPerSwitcher) {
    const std::string id = VideohubUniqueId("bridge", "room1");
    EXPECT_EQ(id, VideohubUniqueId("bridge", "room1"));
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Pinned: a client keys its settings on it, so it must not change
    // between releases.
    EXPECT_EQ(id, "80F811F00F59");
    EXPECT_NE(id, VideohubUniqueId("bridge", "room2"));
    EXPECT_NE(id, VideohubUniqueId("other", "room1"));
}

} // namespace
