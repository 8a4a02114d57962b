#include "ReplyFrames.h"

namespace testframes {

Bytes Reply(BYTE code, int kind, BYTE subject, BYTE arg, const Bytes& payload, BYTE nonce,
            BYTE echo) {
    // Built byte by byte: GCC 12 at -O2 misreads a vector insert here (-Warray-bounds).
    Bytes f;
    f.reserve(payload.size() + 14);
    for (BYTE b : {BYTE{0x5A}, BYTE{0x5A}, BYTE{0x5A}, BYTE{0xAE}, code, static_cast<BYTE>(kind),
                   nonce, BYTE{0}, echo, subject, arg, static_cast<BYTE>(payload.size())})
        f.push_back(b);
    for (BYTE b : payload)
        f.push_back(b);
    f.push_back(0);
    f.push_back(0xAA);
    FixCheck(f);
    return f;
}

Bytes Payload15(std::initializer_list<BYTE> head) {
    Bytes p(head);
    p.resize(15, 0);
    return p;
}

Bytes VersionPayload(const std::string& text, BYTE host) {
    Bytes p(text.begin(), text.end());
    p.resize(15, 0);
    p[14] = host;
    return p;
}

void FixCheck(Bytes& frame) {
    BYTE x = 0;
    for (std::size_t i = 4; i + 2 < frame.size(); ++i)
        x ^= frame[i];
    frame[frame.size() - 2] = x;
}

} // namespace testframes
