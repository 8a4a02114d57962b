// The device core: what each request is answered with, what each fault
// control does, and how the request parser copes with a noisy stream.
#include "SimTestSupport.h"

#include "sim/KxDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace simtest;
using kxsim::Faults;
using kxsim::KxDevice;

namespace {

// Feeds one request; the device's single reply, decoded (frame empty if none).
Reply Ask(KxDevice& device, const Bytes& request) {
    // A second reply fails the test but does not stop it; only the first reply is decoded.
    const std::vector<Bytes> replies = device.Feed(request);
    EXPECT_LE(replies.size(), 1u);
    return replies.empty() ? Reply{} : Decode(replies.front());
}

// A 15-byte state payload: byte 0 the path, byte 1 the host flag, and the other 13 all set to
// carried.
Bytes State(std::uint8_t path, std::uint8_t host, std::uint8_t carried) {
    Bytes s(15, carried);
    s[0] = path;
    s[1] = host;
    return s;
}

// The bytes are written out by hand, so this pins the wire format independently of Request. The
// reply check 0x75 is the XOR of 53 01 01 01 0F, the version text and the trailing host flag 01.
TEST(KxDeviceReplies, VersionQueryOfTheWorkedExample) {
    KxDevice device;
    const Bytes query = {0x5A, 0x5A, 0x5A, 0xAE, 0xA2, 0x01, 0x00, 0x00, 0x00, 0x01,
                         0x01, 0x0F, 0,    0,    0,    0,    0,    0,    0,    0,
                         0,    0,    0,    0,    0,    0,    0,    0xAC, 0xAA};
    const std::vector<Bytes> replies = device.Feed(query);
    ASSERT_EQ(replies.size(), 1u);
    const Bytes expected = {0x5A, 0x5A, 0x5A, 0xAE, 0x53, 0x01, 0x00, 0x00, 0x00, 0x01,
                            0x01, 0x0F, 'Q',  'Z',  '-',  'D',  'V',  '1',  '.',  '0',
                            '2',  0,    0,    0,    0,    0,    0x01, 0x75, 0xAA};
    EXPECT_EQ(replies.front(), expected);
}

// Link, nonce and echo come back as sent; subject and Arg as the contract says.
TEST(KxDeviceReplies, EachRequestGetsThePromisedReply) {
    // Queries are answered with code 0x53 and an accepted set with 0x51; a fresh device reports
    // path 0 with host flag 1.
    struct Case {
        const char* name;
        Bytes request;
        std::uint8_t code, subject;
        Bytes payload;
    } cases[] = {
        {"version, serial",
         VersionQuery(1, 0),
         0x53,
         1,
         {'Q', 'Z', '-', 'D', 'V', '1', '.', '0', '2', 0, 0, 0, 0, 0, 1}},
        {"version, usb",
         VersionQuery(2, 100),
         0x53,
         1,
         {'Q', 'Z', '-', 'D', 'V', '1', '.', '0', '2', 0, 0, 0, 0, 0, 1}},
        {"state, net", StateQuery(3, 42), 0x53, 2, State(0, 1, 0)},
        {"set B, serial", SetRequest(State(1, 1, 7), 1, 9), 0x51, 2, State(1, 1, 7)},
        {"echo byte kept", Request(0xA2, 2, 1, 5, Bytes(15, 0), 0x33), 0x53, 2, State(0, 1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KxDevice device;
        const Reply r = Ask(device, c.request);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.noise, 0u);
        EXPECT_EQ(r.frame[3], 0xAE);
        EXPECT_EQ(r.Code(), c.code);
        EXPECT_EQ(r.Link(), c.request[5]);
        EXPECT_EQ(r.Nonce(), c.request[6]);
        EXPECT_EQ(r.Echo(), c.request[8]);
        EXPECT_EQ(r.Subject(), c.subject);
        // Arg is 1 in every reply, whatever the request.
        EXPECT_EQ(r.Arg(), 1);
        EXPECT_EQ(r.Payload(), c.payload);
    }
}

TEST(KxDeviceReplies, SetIsTakenAndEchoedByTheNextStateQuery) {
    KxDevice device;
    // The set carries host flag 0: the device keeps its own.
    Bytes wanted = State(1, 0, 0);
    // Bytes 2 to 14 get the distinct values 0x12 to 0x1E, so a byte stored in the wrong place
    // shows up.
    for (std::uint8_t i = 2; i < 15; ++i)
        wanted[i] = static_cast<std::uint8_t>(0x10 + i);
    ASSERT_EQ(Ask(device, SetRequest(wanted)).Code(), 0x51);
    EXPECT_EQ(device.Path(), 1);
    EXPECT_TRUE(device.Host());

    Bytes expected = wanted;
    // The device keeps its own host flag of 1 in place of the 0 that was sent.
    expected[1] = 1;
    EXPECT_EQ(Ask(device, StateQuery()).Payload(), expected);
    EXPECT_EQ(device.State(), expected);
}

TEST(KxDeviceReplies, SetsThatAreRefusedLeaveTheState) {
    struct Case {
        const char* name;
        Bytes request;
        bool refuseSets;
        bool slave;
    } cases[] = {
        {"refuseSets", SetRequest(State(1, 1, 0)), true, false},
        {"device is slave", SetRequest(State(1, 1, 0)), false, true},
        {"path neither A nor B", SetRequest(State(2, 1, 0)), false, false},
        {"fewer than 15 state bytes", Request(0xA1, 2, 1, 0, Bytes{1, 1}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KxDevice device;
        Faults f;
        f.refuseSets = c.refuseSets;
        device.SetFaults(f);
        // The host flag is set on every run, so only the "device is slave" case runs as a slave.
        device.SetHost(!c.slave);
        const Bytes before = device.State();
        const Reply r = Ask(device, c.request);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.Code(), 0x52);
        EXPECT_EQ(device.State(), before);
        // A refused set is still answered, with 0x52, and still counted in sets.
        EXPECT_EQ(device.GetCounters().sets, 1);
    }
}

TEST(KxDeviceReplies, DeviceSideStateShowsInTheReplies) {
    KxDevice device;
    device.SetPath(1);
    device.SetHost(false);
    device.SetVersionText("QZ-DV3.7 extra long text");
    EXPECT_EQ(Ask(device, StateQuery()).Payload(), State(1, 0, 0));
    const Bytes version = Ask(device, VersionQuery()).Payload();
    // The version text is cut to 14 payload bytes, and byte 14 carries the host flag.
    EXPECT_EQ(std::string(version.begin(), version.begin() + 14), "QZ-DV3.7 extra")
        << "cut to 14 bytes";
    EXPECT_EQ(version[14], 0) << "slave";

    // TogglePath takes path 1 back to 0.
    device.TogglePath();
    device.SetHost(true);
    EXPECT_EQ(Ask(device, StateQuery()).Payload(), State(0, 1, 0));
    EXPECT_EQ(Ask(device, VersionQuery()).Payload()[14], 1);
}

TEST(KxDeviceReplies, UnknownRequestsAreNotAnswered) {
    KxDevice device;
    // An unknown command, a query on subject 3 and a set on subject 1 each get no reply and are
    // counted as bad requests.
    for (const Bytes& request : {Request(0xA3, 2), Request(0xA2, 3), Request(0xA1, 1)})
        EXPECT_TRUE(device.Feed(request).empty());
    EXPECT_EQ(device.GetCounters().badRequests, 3);
    EXPECT_EQ(device.GetCounters().replies, 0);
}

// Each fault changes exactly what it names; the rest of the reply stays right.
TEST(KxDeviceFaults, ReplyFaultsChangeOnlyTheirPart) {
    // A reply from a device without faults is the reference that each faulted reply is compared
    // against.
    const Bytes query = StateQuery(2, 17);
    KxDevice plain;
    const Reply good = Ask(plain, query);
    ASSERT_TRUE(good.ok);

    struct Case {
        const char* name;
        void (*set)(Faults&);
        void (*check)(const Reply& r, const Reply& good);
    } cases[] = {
        {"badCheck", [](Faults& f) { f.badCheck = true; },
         [](const Reply& r, const Reply& g) {
             EXPECT_FALSE(r.ok);
             // With a 15-byte payload the check byte is frame[27], and every byte before it must
             // still match.
             EXPECT_NE(r.frame[27], g.frame[27]);
             EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + 27),
                       Bytes(g.frame.begin(), g.frame.begin() + 27));
             EXPECT_EQ(r.frame.back(), 0xAA);
         }},
        {"wrongLink", [](Faults& f) { f.wrongLink = true; },
         [](const Reply& r, const Reply& g) {
             EXPECT_TRUE(r.ok);
             EXPECT_NE(r.Link(), g.Link());
             EXPECT_GE(r.Link(), 1);
             EXPECT_LE(r.Link(), 3);
         }},
        {"wrongEcho", [](Faults& f) { f.wrongEcho = true; },
         [](const Reply& r, const Reply& g) {
             EXPECT_TRUE(r.ok);
             EXPECT_NE(r.Echo(), g.Echo());
             EXPECT_EQ(r.Link(), g.Link());
         }},
        {"noiseBytes", [](Faults& f) { f.noiseBytes = 7; },
         [](const Reply& r, const Reply& g) {
             EXPECT_TRUE(r.ok);
             EXPECT_EQ(r.noise, 7u);
             EXPECT_EQ(r.frame, g.frame);
         }},
        {"trailingBytes", [](Faults& f) { f.trailingBytes = 5; },
         [](const Reply& r, const Reply& g) {
             ASSERT_EQ(r.frame.size(), g.frame.size() + 5);
             EXPECT_EQ(Bytes(r.frame.begin(), r.frame.begin() + static_cast<long>(g.frame.size())),
                       g.frame);
             for (std::size_t i = g.frame.size(); i < r.frame.size(); ++i)
                 EXPECT_NE(r.frame[i], 0x5A) << "a trailing byte starts no frame";
         }},
        {"oversizeLength", [](Faults& f) { f.oversizeLength = true; },
         [](const Reply& r, const Reply& g) {
             EXPECT_TRUE(r.ok);
             EXPECT_GT(r.Length(), 100u);
             // The oversize reply stays a valid frame of Length+14 bytes whose first 15 payload
             // bytes are the real state.
             EXPECT_EQ(r.frame.size(), r.Length() + 14);
             const Bytes p = r.Payload();
             EXPECT_EQ(Bytes(p.begin(), p.begin() + 15), g.Payload());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KxDevice device;
        Faults f;
        c.set(f);
        device.SetFaults(f);
        const std::vector<Bytes> replies = device.Feed(query);
        ASSERT_EQ(replies.size(), 1u);
        const Reply r = Decode(replies.front());
        // A 0x5A among the noise bytes could start a false sync, so each noise byte is checked.
        for (std::size_t i = 0; i < r.noise; ++i)
            EXPECT_NE(replies.front()[i], 0x5A) << "noise byte " << i;
        c.check(r, good);
    }
}

TEST(KxDeviceFaults, SilenceAlwaysOrForTheNextRequests) {
    KxDevice device;
    Faults f;
    // silentNext counts down one per request, so the first two requests go unanswered and the
    // third is answered.
    f.silentNext = 2;
    device.SetFaults(f);
    EXPECT_TRUE(device.Feed(StateQuery()).empty());
    EXPECT_TRUE(device.Feed(SetRequest(State(1, 1, 0))).empty());
    EXPECT_EQ(device.Path(), 0) << "an unanswered set is not taken";
    EXPECT_EQ(device.GetFaults().silentNext, 0);
    EXPECT_EQ(device.Feed(StateQuery()).size(), 1u);

    f = Faults{};
    f.silent = true;
    device.SetFaults(f);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(device.Feed(VersionQuery()).empty());
    const kxsim::Counters c = device.GetCounters();
    // Six requests in all: three during silentNext and three under silent. Five were ignored and
    // one was answered.
    EXPECT_EQ(c.requests, 6) << "silence still counts what came";
    EXPECT_EQ(c.ignoredRequests, 5);
    EXPECT_EQ(c.replies, 1);
    EXPECT_EQ(c.versionQueries, 3);
}

TEST(KxDeviceFaults, CloseAfterRepliesCountsPerConnection) {
    KxDevice device;
    // Without a fault set, closeAfterReplies is -1 and no reply asks for a close.
    EXPECT_FALSE(device.ShouldCloseAfterReply()) << "-1: never";
    Faults f;
    f.closeAfterReplies = 2;
    device.SetFaults(f);
    EXPECT_FALSE(device.ShouldCloseAtOnce());
    EXPECT_FALSE(device.ShouldCloseAfterReply());
    // With a count of 2, the second call asks for a close and the count then starts again from
    // zero.
    EXPECT_TRUE(device.ShouldCloseAfterReply());
    EXPECT_FALSE(device.ShouldCloseAfterReply()) << "counts anew after a close";
    device.NewConnection(); // a connection that dropped early does not carry its count over
    // NewConnection drops the one reply already counted, so two more are needed.
    EXPECT_FALSE(device.ShouldCloseAfterReply());
    EXPECT_TRUE(device.ShouldCloseAfterReply());

    f.closeAfterReplies = 0;
    device.SetFaults(f);
    // A count of 0 asks for a close before any reply.
    EXPECT_TRUE(device.ShouldCloseAtOnce());
}

// The parser: byte-at-a-time and whole feeds agree; noise, stray sync bytes
// and broken frames cost no later frame.
TEST(KxDeviceParser, StreamsGiveTheSameRepliesHoweverSplit) {
    // Each request has its own nonce, so the nonces of the replies show which frames were
    // answered, and in what order.
    const Bytes v = VersionQuery(1, 3), s = StateQuery(3, 4);
    Bytes badCheck = StateQuery(1, 5);
    badCheck[27] ^= 0x01;
    Bytes badEnd = StateQuery(1, 6);
    badEnd[28] = 0xAB;
    // A bare header with Length 99. Because v after it is still answered, the parser refuses the
    // frame at its header rather than reading 99 payload bytes.
    Bytes tooLong = {0x5A, 0x5A, 0x5A, 0xAE, 0xA2, 1, 0, 0, 0, 2, 1, 99};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    // bad is the number of frames the parser counts as bad requests for the stream.
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::uint8_t> nonces; // of the replies, in order
        int bad;
    } cases[] = {
        {"two frames back to back", join({v, s}), {3, 4}, 0},
        {"noise before the sync", join({{0x00, 0x11, 0xAE, 0xAA}, v}), {3}, 0},
        {"stray 0x5A before the sync", join({{0x5A, 0x00, 0x5A}, v}), {3}, 0},
        {"extra 0x5A right before the header", join({{0x5A}, v}), {3}, 0},
        {"bad check ignored", join({badCheck, s}), {4}, 1},
        {"bad terminator ignored", join({badEnd, v}), {3}, 1},
        {"Length above 98 refused", join({tooLong, v}), {3}, 1},
        {"sync broken by another byte",
         join({{0x5A, 0x5A, 0x00}, Bytes(v.begin() + 3, v.end()), s}),
         {4},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same stream is fed whole, one byte at a time and five bytes at a time, and each
        // split must give the same nonces and bad count.
        for (std::size_t chunk : {c.stream.size(), std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(chunk);
            KxDevice device;
            std::vector<std::uint8_t> nonces;
            for (std::size_t i = 0; i < c.stream.size(); i += chunk) {
                for (const Bytes& reply :
                     device.Feed(c.stream.data() + i, std::min(chunk, c.stream.size() - i))) {
                    const Reply r = Decode(reply);
                    EXPECT_TRUE(r.ok);
                    nonces.push_back(r.Nonce());
                }
            }
            EXPECT_EQ(nonces, c.nonces);
            EXPECT_EQ(device.GetCounters().badRequests, c.bad);
        }
    }
}

TEST(KxDeviceParser, ResetParserDropsAPartialFrame) {
    KxDevice device;
    const Bytes v = VersionQuery();
    // Twenty of the 29 bytes leave a partial frame. After the reset, the nine-byte tail neither
    // completes it nor counts as bad.
    EXPECT_TRUE(device.Feed(v.data(), 20).empty());
    device.ResetParser();
    EXPECT_TRUE(device.Feed(v.data() + 20, v.size() - 20).empty());
    EXPECT_EQ(device.Feed(v).size(), 1u);
    EXPECT_EQ(device.GetCounters().badRequests, 0) << "the tail alone never looked like a frame";
}

// Transports keep a parser each: two half frames on two connections of one
// device do not merge.
TEST(KxDeviceParser, ParsersOfTwoConnectionsStayApart) {
    KxDevice device;
    // Each transport owns a RequestParser; the device's own parser is not used when one is passed
    // in.
    kxsim::RequestParser one, two;
    const Bytes v = VersionQuery(1, 1), s = StateQuery(3, 2);
    // The two requests are split at different points, so merged buffers would give wrong frames or
    // wrong subjects.
    EXPECT_TRUE(device.Feed(one, v.data(), 10).empty());
    EXPECT_TRUE(device.Feed(two, s.data(), 15).empty());
    const std::vector<Bytes> a = device.Feed(one, v.data() + 10, v.size() - 10);
    const std::vector<Bytes> b = device.Feed(two, s.data() + 15, s.size() - 15);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(Decode(a[0]).Subject(), 1);
    EXPECT_EQ(Decode(b[0]).Subject(), 2);
}

TEST(KxDeviceObserver, SeesEveryFrameInOrder) {
    KxDevice device;
    std::vector<std::pair<bool, Bytes>> seen;
    device.SetFrameObserver([&](bool incoming, const Bytes& f) { seen.emplace_back(incoming, f); });
    Bytes bad = StateQuery();
    bad[27] ^= 0xFF;
    const Bytes v = VersionQuery();
    Bytes stream = bad;
    stream.insert(stream.end(), v.begin(), v.end());
    const std::vector<Bytes> replies = device.Feed(stream);
    ASSERT_EQ(replies.size(), 1u);
    // The observer sees the bad incoming frame too, then v, then the outgoing reply, in the order
    // they passed.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(true, bad));
    EXPECT_EQ(seen[1], std::make_pair(true, v));
    EXPECT_EQ(seen[2], std::make_pair(false, replies[0]));
    EXPECT_EQ(device.LastRequest(), v);
}

// State and faults change from another thread while requests are served.
TEST(KxDeviceThreads, ControlsMayChangeWhileFeeding) {
    KxDevice device;
    // Toggles the path and changes the noise count 200 times while the main thread feeds state
    // queries.
    std::thread control([&device] {
        for (int i = 0; i < 200; ++i) {
            device.TogglePath();
            Faults f;
            f.noiseBytes = i % 3;
            device.SetFaults(f);
        }
    });
    const Bytes s = StateQuery();
    for (int i = 0; i < 200; ++i) {
        for (const Bytes& reply : device.Feed(s)) {
            const Reply r = Decode(reply);
            EXPECT_TRUE(r.ok);
            // Each reply must still decode whole, with path byte 0 or 1, whatever change it raced
            // with.
            EXPECT_LE(r.Payload()[0], 1);
        }
    }
    control.join();
    // None of the faults set here silences a request, so every one of the 200 queries is counted.
    EXPECT_EQ(device.GetCounters().stateQueries, 200);
}

} // namespace
