// Hex dump and one-line decoding of frames, for kx507-sim --verbose.
#pragma once

#include "sim/Wire.h"

#include <string>

namespace kxsim {

// "5A 5A 5A AE ..."
std::string HexBytes(const Bytes& bytes);
// e.g. "query version, link 1, nonce 0, echo 0, length 15" or
// "data state, link 3, nonce 42, echo 0: B<->C, host". Noise before the sync
// is counted; a frame that does not check out says why.
std::string DescribeFrame(const Bytes& bytes);

} // namespace kxsim
