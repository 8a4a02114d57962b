// kx507-sim's command line and its --verbose frame decoding.
#include "SimTestSupport.h"

#include "protocol/FrameDecode.h"
#include "sim/SimOptions.h"

#include <gtest/gtest.h>

using kxsim::ParseSimOptions;
using kxsim::SimOptions;

namespace {

// Fails the test on a refused command line and prints the parser's error; the options are returned
// anyway.
SimOptions Parse(std::vector<std::string> args) {
    SimOptions o;
    std::string error;
    EXPECT_TRUE(ParseSimOptions(args, o, error)) << error;
    return o;
}

TEST(SimOptions, DefaultsServeTcpOnTheLoopback) {
    const SimOptions o = Parse({});
    EXPECT_TRUE(o.tcp);
    EXPECT_EQ(o.tcpAddress, "127.0.0.1");
    EXPECT_EQ(o.tcpPort, 8899);
    EXPECT_FALSE(o.pty);
    EXPECT_TRUE(o.host);
    EXPECT_EQ(o.path, 0);
    EXPECT_EQ(o.version, "QZ-DV1.02");
    // -1 means the connection is never closed after a number of replies.
    EXPECT_EQ(o.faults.closeAfterReplies, -1);
}

TEST(SimOptions, EveryFaultHasItsFlag) {
    // Port 0 is accepted, and --pty-link alone turns the pty on.
    const SimOptions o = Parse({"--tcp",
                                "127.0.3.4:0",
                                "--pty-link",
                                "/tmp/x",
                                "--silent",
                                "--silent-next",
                                "3",
                                "--refuse-sets",
                                "--bad-check",
                                "--wrong-link",
                                "--wrong-echo",
                                "--noise",
                                "5",
                                "--trailing",
                                "6",
                                "--chunk",
                                "1",
                                "--chunk-delay",
                                "20",
                                "--oversize",
                                "--close-after",
                                "2",
                                "--slave",
                                "--device-version",
                                "QZ-DV4.00",
                                "--path",
                                "b",
                                "--verbose"});
    EXPECT_EQ(o.tcpAddress, "127.0.3.4");
    EXPECT_EQ(o.tcpPort, 0);
    EXPECT_TRUE(o.pty) << "a link implies the pty";
    EXPECT_EQ(o.ptyLink, "/tmp/x");
    const kxsim::Faults& f = o.faults;
    EXPECT_TRUE(f.silent && f.refuseSets && f.badCheck && f.wrongLink && f.wrongEcho &&
                f.oversizeLength);
    EXPECT_EQ(f.silentNext, 3);
    EXPECT_EQ(f.noiseBytes, 5);
    EXPECT_EQ(f.trailingBytes, 6);
    EXPECT_EQ(f.chunkSize, 1);
    EXPECT_EQ(f.chunkDelayMs, 20);
    EXPECT_EQ(f.closeAfterReplies, 2);
    EXPECT_FALSE(o.host);
    EXPECT_EQ(o.version, "QZ-DV4.00");
    // Path "b" becomes 1.
    EXPECT_EQ(o.path, 1);
    EXPECT_TRUE(o.verbose);
}

TEST(SimOptions, BadCommandLinesAreRefused) {
    // Parsed only: a refused address is never bound or connected to.
    const std::vector<std::vector<std::string>> cases = {
        {"--tcp", "10.1.2.3:8899"},
        {"--tcp", "0.0.0.0:8899"},
        {"--tcp", "localhost:8899"},
        {"--tcp", "127.0.0.1:65536"},
        {"--tcp", "127.0.0.1:x"},
        {"--tcp"},
        {"--noise", "-1"},
        {"--chunk", "2x"},
        {"--close-after", ""},
        {"--path", "c"},
        {"--device-version", "QZ-DV1.02-much-too-long"},
        {"--pty", "--slave=yes"},
        {"--pty", "stray"},
        {"--no-tcp"},
        {"--frobnicate"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        SimOptions o;
        std::string error;
        EXPECT_FALSE(ParseSimOptions(args, o, error));
        // Every refusal must come with a message.
        EXPECT_NE(error, "");
    }
}

TEST(SimFrameText, VerboseUsesTheSharedDecoding) {
    using simtest::Bytes;
    Bytes bad = simtest::VersionQuery(2, 7);
    // DescribeFrame must give this exact text for a valid version query.
    EXPECT_EQ(DescribeFrame(bad.data(), bad.size(), FrameDirection::Sent),
              "query version, link 2, nonce 7, echo 0, arg 1, length 15, check ok");
    bad[27] ^= 1;
    // After byte 27, the check byte, is flipped, only the start of the text is compared, so more
    // may follow "check bad".
    EXPECT_EQ(DescribeFrame(bad.data(), bad.size(), FrameDirection::Sent)
                  .rfind("query version, link 2, nonce 7, echo 0, arg 1, length 15, check bad", 0),
              0u);
}

} // namespace
