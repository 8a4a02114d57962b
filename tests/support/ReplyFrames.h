// Device replies built by hand for the protocol tests: header, fields,
// payload, XOR check and terminator, with no code shared with the program.
#pragma once

#include "platform/Win32Types.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace testframes {

using Bytes = std::vector<BYTE>;

// A reply for link `kind`; Length is the payload's size.
Bytes Reply(BYTE code, int kind, BYTE subject, BYTE arg, const Bytes& payload, BYTE nonce = 0,
            BYTE echo = 0);
// 15 bytes that begin with `head`, zero after it.
Bytes Payload15(std::initializer_list<BYTE> head);
// A version text in 15 bytes, the host flag in the last.
Bytes VersionPayload(const std::string& text, BYTE host = 1);
// Sets the check byte of a whole frame right again after a field was changed.
void FixCheck(Bytes& frame);

} // namespace testframes
