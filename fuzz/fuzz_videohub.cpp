// Arbitrary client bytes into the Videohub request parser. Whatever it is
// fed, it holds no more than its bounds, every request it gives is one the
// server can act on (indexes in range, a reason for every NAK), and feeding
// the same bytes whole or in chunks gives the same requests.
//
// Input: byte 0 picks the chunk size; the rest is what a client "sent".
// Small bounds make the line and block limits reachable in short inputs.
#include "bridge/videohub/VideohubParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kInputs = 2;
constexpr int kOutputs = 1;
const VideohubLimits kLimits{64, 256};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_videohub: %s\n", what);
    std::abort();
}

void Check(const VideohubRequest& r) {
    using Kind = VideohubRequest::Kind;
    if ((r.kind == Kind::Nak) != !r.why.empty())
        Fail("a NAK without a reason, or a reason without a NAK");
    const bool hasItems = r.kind == Kind::Routing || r.kind == Kind::Locks ||
                          r.kind == Kind::InputLabels || r.kind == Kind::OutputLabels;
    if (hasItems == r.items.empty())
        Fail("items on a request that takes none, or none on one that needs them");
    for (const auto& [index, value] : r.items) {
        const int bound = r.kind == Kind::InputLabels ? kInputs : kOutputs;
        if (index < 0 || index >= bound)
            Fail("index out of range");
        if (value.empty() || value.size() > kLimits.line)
            Fail("empty or oversized value");
        if (r.kind == Kind::Routing && value != "0" && value != "1")
            Fail("route to no input");
        if (r.kind == Kind::Locks && value != "O" && value != "U" && value != "F")
            Fail("no such lock letter");
    }
}

bool Same(const std::vector<VideohubRequest>& a, const std::vector<VideohubRequest>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].items != b[i].items || a[i].header != b[i].header)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t chunk = data[0] % 17 + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    CVideohubParser whole(kInputs, kOutputs, kLimits);
    std::vector<VideohubRequest> all;
    whole.Feed(bytes, length, all);

    CVideohubParser pieces(kInputs, kOutputs, kLimits);
    std::vector<VideohubRequest> parts;
    for (std::size_t at = 0; at < length; at += chunk) {
        pieces.Feed(bytes + at, std::min(chunk, length - at), parts);
        if (pieces.Held() > kLimits.line + kLimits.block)
            Fail("holds more than its bounds");
    }
    for (const VideohubRequest& r : all)
        Check(r);
    if (!Same(all, parts))
        Fail("whole and in chunks differ");
    if (whole.Held() != pieces.Held())
        Fail("whole and in chunks hold different amounts");
    return 0;
}
