// SPDX-License-Identifier: MIT
// The two numbers of a spoken request that shape the engine's voice (RATE:
// and NOISE:), as the engine's command line and the keys of what it makes
// need them, without the rest of the request. A Request (udp.h) converts to
// its Scales, so a caller that holds a request passes it as it is.
#pragma once

namespace vellaro {

struct Scales {
  double rate = 0;   // piper's length scale; 0 or less: not given
  double noise = 0;  // piper's noise scale; 0 or less: not given
};

}  // namespace vellaro
