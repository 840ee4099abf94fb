// SPDX-License-Identifier: MIT
// The kinds of seam through which tests reach into the speech path, kept in
// one place so that a reader never mistakes one for the product. The daemon
// sets none of them, and an empty seam changes nothing: the code that offers
// one asks whether it is set and otherwise goes its ordinary way.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace vellaro {

// Called on the job thread at a named point of a request ("engine",
// "played", "line-sent", ...), so that a test can act, for example Stop, at
// exactly that moment and drive each interleaving on purpose.
using PointHook = std::function<void(std::string_view point)>;

// The bound for a resident engine's line of `text`, asked at each wait on
// it, so that a test can make one text wedge at once and leave the rest all
// the time they need. Empty: the engine's own bound (AnswerBound,
// resident_engine.h).
using AnswerRule = std::function<std::chrono::milliseconds(std::string_view text)>;

}  // namespace vellaro
