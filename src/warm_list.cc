// SPDX-License-Identifier: MIT
#include "warm_list.h"

#include <cerrno>
#include <set>
#include <utility>

#include "fileio.h"
#include "sentences.h"
#include "text.h"

namespace vellaro {
namespace {

// Reads a list of texts to prepare ahead of time and works out which pieces of them still need
// making. ReadWarmList loads the file and passes it to ParseWarmList, which turns each non-blank
// line into a request through the command grammar or into a problem text, so one bad line does not
// stop the others. PlanWarming then cuts the requests into pieces, drops repeats by key and asks
// `held` which ones are there already.
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// Why the line `trimmed` is skipped, or nothing when it makes `req`.
std::optional<std::string> readLine(std::string_view trimmed, size_t voices, Request& req) {
  if (trimmed.size() > kCommandBytes) {
    return "longer than " + std::to_string(kCommandBytes) + " bytes";
  }
  // A plain line is a text whatever it says ("Stop" too): it goes through
  // the grammar behind a marker of its own.
  req = FindMarker(trimmed) == std::string_view::npos
            ? parseRequest("TEXT:" + std::string(trimmed), std::nullopt)
            : parseRequest(trimmed, std::nullopt);
  // With a marker present or added, this happens only when nothing but white space follows it.
  if (req.Type != "SPEAK") return std::string("no text after TEXT:");
  // Voices count from 1: with 3 voices, VOICE:4 and VOICE:-1 are skipped. The test for less than 1
  // comes first, so the cast sees no negative number.
  if (req.Voice < 1 || static_cast<uint64_t>(req.Voice) > voices) {
    return "voice " + std::to_string(req.Voice) + " out of range (have " + std::to_string(voices) +
           " voices)";
  }
  return std::nullopt;
}

}  // namespace

WarmList ParseWarmList(std::string_view content, std::string_view path, size_t voices) {
  // An editor that writes a byte-order mark would otherwise put it in
  // front of the first text.
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  WarmList list;
  size_t number = 0;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    // Without a final newline `end` is npos, and substr takes all that is left.
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    // Blank lines count too, so the number matches the line in an editor.
    ++number;
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) continue;
    Request req;
    if (std::optional<std::string> why = readLine(trimmed, voices, req)) {
      list.problems.push_back("Warm list " + std::string(path) + " line " + std::to_string(number) +
                              " skipped: " + *why);
      continue;
    }
    list.texts.push_back({number, std::move(req)});
  }
  return list;
}

WarmList ReadWarmList(const std::string& path, size_t voices) {
  std::string content;
  std::string failure;
  // The extra byte shows a file over the limit without reading all of it.
  int err = ReadFile(path, content, kMaxWarmListBytes + 1, &failure);
  if (err == 0 && content.size() > kMaxWarmListBytes) {
    err = EFBIG;
    failure = "read " + path + ": larger than " + std::to_string(kMaxWarmListBytes) + " bytes";
  }
  if (err != 0) return {{}, {"Warm list not read: " + failure}};
  return ParseWarmList(content, path, voices);
}

WarmPlan PlanWarming(std::span<const WarmText> texts, WarmUnit unit, const WarmKeyOf& keyOf,
                     const WarmHeld& held) {
  WarmPlan plan;
  std::set<std::string> seen;
  for (size_t i = 0; i < texts.size(); ++i) {
    const Request& req = texts[i].req;
    const std::vector<std::string> pieces = unit == WarmUnit::Pieces
                                                ? PacePieces(SplitSentences(req.Text))
                                                : std::vector<std::string>{req.Text};
    for (const std::string& piece : pieces) {
      std::optional<std::string> key = keyOf(req, piece);
      // A piece without a key is left out, and of pieces with equal keys only the first is
      // planned, even across texts.
      if (!key || !seen.insert(*key).second) continue;
      WarmPiece wanted{i, piece, std::move(*key)};
      // Copied before the move below empties `wanted`; `missing` is thus a subset of plan.wanted
      // in the same order.
      if (!held(wanted.key)) plan.missing.push_back(wanted);
      plan.wanted.push_back(std::move(wanted));
    }
  }
  return plan;
}

}  // namespace vellaro
