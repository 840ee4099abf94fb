// SPDX-License-Identifier: MIT
// The warm list: the texts an installation says all day ("Mind the gap."),
// listed in a file (`cache_warm`) so that the daemon can say them into the
// phrase cache while it is idle, and a request that opens with one of them
// starts at once.
//
// The file holds one text a line. A line that holds the marker "TEXT:" (in
// any letter case) is read exactly as a command datagram would be
// (parseRequest), so `VOICE:2 RATE:1.2 TEXT:Mind the gap.` warms what that
// datagram asks for; any other line is the text itself, with the defaults.
// Lines are trimmed of white space; blank lines are skipped. A line that
// makes no spoken request (a marker with no text after it), names a voice
// the configuration does not have, or is longer than a datagram can be
// (kCommandBytes) is skipped, and reported once, with its file and line
// number. The file is read once, at start-up, like the configuration.
//
// The warm plan says what warming has to make: each text cut into the
// pieces a request with that text is cut into (the resident engine's way)
// or whole (the per-request way), each piece's cache key, and which of them
// the cache lacks. It is pure: the keys and the cache's answers come from
// the caller.
//
// Everything here is pure but ReadWarmList, which reads one file; safe from
// any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "udp.h"

namespace vellaro {

// The largest warm list read; past it the file is refused whole.
inline constexpr size_t kMaxWarmListBytes = 1 << 20;

// One text of the list: the request its line makes and where it stands.
struct WarmText {
  size_t line = 0;  // counting from 1
  Request req;      // a "SPEAK" request without a sender
};

// What a list gave: its texts in file order, and one problem text per line
// skipped (or one for a file that could not be read), each ready to be
// logged after "[WARN] ".
struct WarmList {
  std::vector<WarmText> texts;
  std::vector<std::string> problems;
};

// The texts of a list whose content is `content`. `path` names the file in
// the problem texts ("Warm list PATH line N skipped: REASON"); `voices` is
// the number of configured voices.
WarmList ParseWarmList(std::string_view content, std::string_view path, size_t voices);

// ParseWarmList of the regular file at `path`. A file that cannot be read
// (missing, not a regular file, larger than kMaxWarmListBytes) gives no
// texts and one problem: "Warm list not read: open PATH: no such file or
// directory" and the like. The daemon starts all the same.
WarmList ReadWarmList(const std::string& path, size_t voices);

// How warming makes audio: piece by piece through the resident engine, the
// pieces cut as a request's are (sentences.h), or each text whole through
// the per-request engine.
enum class WarmUnit { Pieces, WholeTexts };

// One piece of a listed text, with its cache key.
struct WarmPiece {
  size_t text = 0;  // index into the list's texts
  std::string piece;
  std::string key;
};

// What warming has to do.
struct WarmPlan {
  // Every piece the list wants, in list order, each key once: warming marks
  // these entries warm, and settles away the marks of any others.
  std::vector<WarmPiece> wanted;
  // The wanted pieces the cache lacks, in list order: the engine's work.
  std::vector<WarmPiece> missing;
};

// The key of `piece` spoken as `req` asks, or none when the request cannot
// be cached (its voice's files cannot be examined).
using WarmKeyOf =
    std::function<std::optional<std::string>(const Request& req, std::string_view piece)>;
// Whether the cache holds an entry under the key.
using WarmHeld = std::function<bool(const std::string& key)>;

// The plan for `texts`: cut by `unit`, keyed by `keyOf`, looked up with
// `held`. A piece whose key repeats one before it (the same sentence in two
// announcements, or RATE:1.2 and RATE:1.2001, which reach the engine alike)
// is planned once.
WarmPlan PlanWarming(std::span<const WarmText> texts, WarmUnit unit, const WarmKeyOf& keyOf,
                     const WarmHeld& held);

}  // namespace vellaro
