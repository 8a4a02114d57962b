// Arbitrary request bytes into the simulator's parser and device. Replies
// must be well-formed frames (or break exactly the rule a fault asks for),
// and feeding the same bytes whole or in chunks must give the same replies.
//
// Input: byte 0 picks the faults and byte 1 the chunk size; the rest is the
// stream a client "sent".
#include "sim/KxDevice.h"
#include "sim/RequestParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace kxsim;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_sim_parser: %s\n", what);
    std::abort();
}

void CheckReply(const Bytes& reply, const Faults& f) {
    const std::size_t noise = static_cast<std::size_t>(f.noiseBytes);
    if (reply.size() < noise + 14)
        Fail("reply too short");
    for (std::size_t i = 0; i < noise; ++i) {
        if (reply[i] == kSync)
            Fail("noise holds a sync byte");
    }
    const Bytes frame(reply.begin() + static_cast<std::ptrdiff_t>(noise), reply.end());
    if (frame[0] != kSync || frame[1] != kSync || frame[2] != kSync || frame[3] != kHeaderEnd)
        Fail("reply header");
    const std::size_t n = frame[kOffLength];
    if (frame.size() != n + 14)
        Fail("reply Length does not match its size");
    if ((n > 100) != f.oversizeLength)
        Fail("reply Length above 100 without the fault, or not above with it");
    if (frame.back() != kEnd)
        Fail("reply terminator");
    if ((frame[12 + n] == XorCheck(frame)) == f.badCheck)
        Fail("reply check byte right or wrong against the fault");
    const std::uint8_t code = frame[kOffCmd];
    if (code != kRspSetAck && code != kRspReject && code != kRspData)
        Fail("reply code");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    Faults f;
    f.noiseBytes = data[0] & 3;
    f.badCheck = (data[0] & 0x04) != 0;
    f.wrongLink = (data[0] & 0x08) != 0;
    f.wrongEcho = (data[0] & 0x10) != 0;
    f.oversizeLength = (data[0] & 0x20) != 0;
    f.refuseSets = (data[0] & 0x40) != 0;
    const bool slave = (data[0] & 0x80) != 0;
    const std::size_t chunk = data[1] % 32 + 1;
    const std::uint8_t* stream = data + 2;
    const std::size_t total = size - 2;

    // Two devices for the whole run, put back to a fresh device's state for
    // every input (counters are compared as differences): building them anew
    // each time costs more than the feeding.
    static KxDevice whole, split;
    for (KxDevice* d : {&whole, &split}) {
        d->ResetParser();
        d->SetState(Bytes{0, 1});
        d->SetFaults(f);
        d->SetHost(!slave);
    }
    const Counters a0 = whole.GetCounters(), b0 = split.GetCounters();
    const std::vector<Bytes> expected = whole.Feed(stream, total);
    std::vector<Bytes> got;
    for (std::size_t pos = 0; pos < total; pos += chunk) {
        for (Bytes& r : split.Feed(stream + pos, std::min(chunk, total - pos)))
            got.push_back(std::move(r));
    }
    if (got != expected)
        Fail("chunked feeding changed the replies");
    const Counters a1 = whole.GetCounters(), b1 = split.GetCounters();
    const int requests = a1.requests - a0.requests, replies = a1.replies - a0.replies;
    if (requests != b1.requests - b0.requests || replies != b1.replies - b0.replies ||
        a1.badRequests - a0.badRequests != b1.badRequests - b0.badRequests)
        Fail("chunked feeding changed the counters");
    if (static_cast<std::size_t>(replies) != expected.size() || replies > requests)
        Fail("reply count");
    if (whole.State() != split.State() || whole.State()[1] != (slave ? 0 : 1))
        Fail("state differs, or the host flag moved");
    if (whole.Path() > 1)
        Fail("a set stored a path other than A or B");
    for (const Bytes& r : expected)
        CheckReply(r, f);

    // The parser alone: every frame it calls good is one.
    RequestParser parser;
    std::vector<ParsedFrame> frames;
    parser.Take(stream, total, frames);
    for (const ParsedFrame& p : frames) {
        const Bytes& fr = p.bytes;
        if (fr.size() < 12 || fr[0] != kSync || fr[1] != kSync || fr[2] != kSync)
            Fail("parsed frame does not start with the sync");
        if (p.good && (fr[kOffLength] > kMaxRequestLength || fr.size() != fr[kOffLength] + 14u ||
                       fr.back() != kEnd || fr[12 + fr[kOffLength]] != XorCheck(fr)))
            Fail("parser passed a bad frame");
    }
    return 0;
}
