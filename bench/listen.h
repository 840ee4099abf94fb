// SPDX-License-Identifier: MIT
// What a listener hears, for vellaro-bench-resident --listen: the corpus of
// announcement texts, the pauses in a captured WAV, how the streamed audio's
// pauses match the whole text's, and the SVG timeline of one streamed request.
// No dependency beyond the standard library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellaro::bench::listen {

struct CorpusText {
  const char* key;
  const char* what;  // what it covers
  const char* body;
};

// Written for this benchmark: each covers something that decides where the
// daemon may cut, or how long its first piece is against the rest.
inline constexpr CorpusText kCorpus[] = {
    {"pm", "abbreviation before a lower-case word",
     "The last train leaves at 3.30 p.m. on Platform 2. Passengers for Kingsworth should change "
     "here for the branch line."},
    {"titles", "titles before names",
     "Dr. Smith, please come to the information desk. Mr. Brown and Mrs. Green are waiting for "
     "you there."},
    {"times", "times and numbers",
     "The 17:42 service to Leeds will now depart from Platform 11 at 17:58, and is expected to "
     "arrive at 19:05."},
    {"nocomma", "long sentence, no comma",
     "The train now arriving at platform 4 is the delayed 17:42 service from London Kings Cross "
     "to Edinburgh Waverley which will call at all stations on the way."},
    {"commas", "many commas",
     "This train calls at Oxford, Banbury, Leamington Spa, Warwick Parkway, Solihull, Birmingham "
     "Moor Street, and Birmingham Snow Hill."},
    {"question", "a question",
     "Has anyone lost a black umbrella with a wooden handle? Please come to the ticket office to "
     "collect it."},
    {"exclaim", "an exclamation",
     "Stand clear of the closing doors! This train is about to depart, so please move right down "
     "inside the carriages."},
    {"quotes", "quotes",
     "\"Mind the gap,\" said the guard. \"Thank you for travelling with us today, and have a "
     "pleasant journey.\""},
    {"hello", "very short first sentence, long ones after",
     "Hello. We would like to remind all passengers that smoking is not permitted anywhere on "
     "this train or on any of the station platforms. Thank you for your cooperation on this "
     "journey today."},
    {"mrs", "short title-led first sentence, long one after",
     "Mrs. Jones. Please make your way to the front of the train where a member of staff is "
     "waiting to help you with your luggage."},
    {"list", "a list",
     "Today this service will call at the following stations: York; Darlington; Durham; "
     "Newcastle; Berwick-upon-Tweed; and Edinburgh."},
    {"us", "abbreviations inside a sentence",
     "Go down Station Rd. in the U.S. and visit the museum. It opens at 9 a.m. on weekdays, "
     "e.g. the first Monday of the month."},
    {"paragraph", "a paragraph of about 600 characters",
     "Good morning and welcome aboard the 07:15 service to Manchester Piccadilly. This train will "
     "call at Stockport, Macclesfield, Stoke-on-Trent and Stafford, before terminating at "
     "Manchester. Please keep your luggage with you at all times, and report anything unusual to "
     "a member of staff or to the British Transport Police. The shop is in coach C, near the "
     "middle of the train, and will be open for the whole of the journey. Seats in coach A are "
     "reserved for first class passengers only. We will be arriving at Stockport in about "
     "twenty minutes. Thank you for travelling with us, and have a pleasant journey."},
    // Where the engine's own sentence split and the daemon's may differ,
    // and what a streamed request must not add at a clause cut.
    {"mindgap", "a quote closed after \"!\" before a lower-case word",
     "\"Mind the gap!\" he shouted, as the doors began to close. Please stand well back from the "
     "platform edge."},
    {"onboard", "a quote closed after \"?\" before a lower-case word",
     "\"Is everyone on board?\" and then the guard blew the whistle. The train left on time."},
    {"pmclause", "a clause mark right after an abbreviation",
     "The service will now depart at approximately 4.35 p.m., which is twenty minutes later "
     "than planned. We apologise for the delay."},
    {"initials", "initials before a name",
     "Would passenger J. R. Smith, travelling to Glasgow, please make yourself known to a member "
     "of staff."},
    {"patel", "a title and initials before a name",
     "Mr. A. K. Patel, please come to the ticket office on the main concourse. Thank you."},
    {"french", "French titles and spaced guillemets",
     "\u00ab\u00a0Attention au d\u00e9part\u00a0!\u00a0\u00bb a cri\u00e9 M. Dupont. Mme Martin "
     "et Mlle Durand attendent sur le quai num\u00e9ro trois."},
    {"german", "German ordinals and abbreviations",
     "Am 15. Dezember f\u00e4hrt der Zug z. B. nicht nach Berlin. Bitte beachten Sie die "
     "Durchsagen am Bahnsteig."},
    {"ellipsis", "ellipses",
     "Please wait... The next train is delayed. We will update you shortly\u2026 thank you for "
     "your patience."},
    {"web", "ends with a web address and an e-mail address",
     "For live departure information, please visit www.example-rail.co.uk/live-departures, or "
     "e-mail help@example-rail.co.uk."},
    {"phone", "ends with a phone number",
     "For assistance with your journey, please call our help line on 0800 123 4567."},
    {"longcomma", "a long sentence of many commas",
     "This evening, due to engineering works between Reading and Swindon, services to Bristol, "
     "Bath, Chippenham, Cardiff, Newport, and Swansea will be diverted via Westbury, and journey "
     "times will be extended by up to forty minutes, so please allow extra time, check before "
     "you travel, and listen for further announcements."},
    {"engineends", "abbreviations where the engine ends a sentence",
     "The office opens at 9 a.m. Monday to Friday. Harbour Rd. Bay Street is closed, e.g. Oxford "
     "Road is open."},
};

// A run of quiet: under kQuietDbfs in every 10 ms window, at least kGapSeconds.
inline constexpr double kQuietDbfs = -50;
inline constexpr double kGapSeconds = 0.150;
inline constexpr double kWindowSeconds = 0.010;

struct Gap {
  double start = 0, length = 0;
  double speechBefore = 0;  // seconds of sound (not quiet windows) before it
};

// What a WAV holds, as a listener hears it.
struct Heard {
  bool ok = false;
  double duration = 0;                  // the whole file
  double speechFrom = 0, speechTo = 0;  // first and last sound
  std::vector<Gap> gaps;                // between speechFrom and speechTo
  std::vector<Gap> quiet;               // every quiet run there, however short
  // Each 10 ms window's mean power (relative to full scale) and whether it
  // is quiet; the windows' length in seconds.
  std::vector<double> power;
  std::vector<bool> silent;
  double window = 0;
  double gapTotal() const {
    double t = 0;
    for (const Gap& g : gaps) t += g.length;
    return t;
  }
  double span() const { return speechTo - speechFrom; }
  double quietTotal() const {
    double t = 0;
    for (const Gap& g : quiet) t += g.length;
    return t;
  }
};

inline uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// 16-bit PCM WAV (mono or the first channel) from `bytes`. The daemon seals
// its tmp_wav with a complete header; a data size that runs past the file is
// cut to the file.
inline Heard hear(const std::string& bytes) {
  Heard h;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
    return h;
  }
  size_t at = 12;
  uint32_t rate = 0, channels = 0, bits = 0;
  size_t dataAt = 0, dataSize = 0;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = le32(b + at + 4);
    if (std::memcmp(b + at, "fmt ", 4) == 0 && at + 8 + 16 <= bytes.size()) {
      channels = b[at + 10] | (b[at + 11] << 8);
      rate = le32(b + at + 12);
      bits = b[at + 22] | (b[at + 23] << 8);
    } else if (std::memcmp(b + at, "data", 4) == 0) {
      dataAt = at + 8;
      dataSize = std::min<size_t>(size, bytes.size() - dataAt);
      break;
    }
    at += 8 + size + (size & 1);
  }
  if (rate == 0 || channels == 0 || bits != 16 || dataAt == 0) return h;
  const size_t frame = 2 * channels;
  const size_t frames = dataSize / frame;
  const size_t window = std::max<size_t>(1, static_cast<size_t>(rate * kWindowSeconds));
  std::vector<bool> quiet;
  for (size_t w = 0; w * window < frames; ++w) {
    double sum = 0;
    const size_t end = std::min(frames, (w + 1) * window);
    for (size_t i = w * window; i < end; ++i) {
      const auto s = static_cast<int16_t>(b[dataAt + i * frame] | (b[dataAt + i * frame + 1] << 8));
      sum += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(sum / static_cast<double>(end - w * window));
    quiet.push_back(rms <= 0 || 20 * std::log10(rms / 32768.0) < kQuietDbfs);
    h.power.push_back(sum / static_cast<double>(end - w * window) / (32768.0 * 32768.0));
  }
  h.silent = quiet;
  h.window = static_cast<double>(window) / rate;
  h.ok = true;
  h.duration = static_cast<double>(frames) / rate;
  const double win = static_cast<double>(window) / rate;
  const auto first = std::find(quiet.begin(), quiet.end(), false);
  if (first == quiet.end()) return h;
  const size_t last =
      quiet.size() - 1 -
      static_cast<size_t>(std::find(quiet.rbegin(), quiet.rend(), false) - quiet.rbegin());
  const size_t from = static_cast<size_t>(first - quiet.begin());
  h.speechFrom = static_cast<double>(from) * win;
  h.speechTo = static_cast<double>(last + 1) * win;
  double sound = 0;
  for (size_t i = from; i <= last;) {
    if (!quiet[i]) {
      sound += win;
      ++i;
      continue;
    }
    size_t j = i;
    while (j <= last && quiet[j]) ++j;
    const double len = static_cast<double>(j - i) * win;
    h.quiet.push_back({static_cast<double>(i) * win, len, sound});
    if (len >= kGapSeconds - 1e-9) h.gaps.push_back(h.quiet.back());
    i = j;
  }
  return h;
}

// How the streamed audio's pauses compare with the whole text's. A streamed
// gap matches a whole-text gap when about as much sound precedes it (the
// words are the same, so an extra pause shifts the time, not the sound):
// within kMatchSeconds or kMatchShare of the sound, whichever is larger, in
// order.
inline constexpr double kMatchSeconds = 0.3;
inline constexpr double kMatchShare = 0.03;

struct Comparison {
  std::vector<Gap> extra;  // in the streamed audio only
  int missing = 0;         // whole-text gaps with no streamed counterpart
  // Each missing gap's length, and the longest quiet run of the streamed
  // audio at the same place (within the same tolerance).
  std::vector<std::pair<double, double>> missingAs;
  double silenceAdded = 0;  // streamed gap time less the whole text's
  double quietAdded = 0;    // the same over every quiet run, however short
  double ratio = 0;         // streamed span (first to last sound) / whole span
};

inline Comparison compare(const Heard& whole, const Heard& streamed) {
  Comparison c;
  const double sound = whole.span() - whole.gapTotal();
  const double tol = std::max(kMatchSeconds, kMatchShare * sound);
  size_t next = 0;
  std::vector<bool> matched(whole.gaps.size(), false);
  for (const Gap& g : streamed.gaps) {
    size_t k = next;
    while (k < whole.gaps.size() && whole.gaps[k].speechBefore < g.speechBefore - tol) ++k;
    if (k < whole.gaps.size() && std::fabs(whole.gaps[k].speechBefore - g.speechBefore) <= tol) {
      next = k + 1;
      matched[k] = true;
    } else {
      c.extra.push_back(g);
    }
  }
  for (size_t k = 0; k < whole.gaps.size(); ++k) {
    if (matched[k]) continue;
    ++c.missing;
    double longest = 0;
    for (const Gap& q : streamed.quiet) {
      if (std::fabs(q.speechBefore - whole.gaps[k].speechBefore) <= tol) {
        longest = std::max(longest, q.length);
      }
    }
    c.missingAs.push_back({whole.gaps[k].length, longest});
  }
  c.quietAdded = streamed.quietTotal() - whole.quietTotal();
  c.silenceAdded = streamed.gapTotal() - whole.gapTotal();
  c.ratio = whole.span() > 0 ? streamed.span() / whole.span() : 0;
  return c;
}

// The level step at a cut: the engine scales each line to full scale on its
// own, so the two sides of a sentence cut at a clause mark may each be
// louder or softer than the whole text has them. At a cut `at` seconds into
// the streamed audio, the level of kLevelSeconds of sound (quiet windows
// left out) after it less that of as much sound before it, in dB, is set
// against the same difference in the whole text at the place with as much
// sound before it. The result is that difference of differences; 0 when
// either side has no sound.
inline constexpr double kLevelSeconds = 0.5;

namespace detail {
// The window of `h` before which `sound` seconds of sound lie.
inline size_t windowAfterSound(const Heard& h, double sound) {
  double got = 0;
  for (size_t i = 0; i < h.power.size(); ++i) {
    if (got >= sound - 1e-9) return i;
    if (!h.silent[i]) got += h.window;
  }
  return h.power.size();
}
// The sound seconds before window `end` of `h`.
inline double soundBefore(const Heard& h, size_t end) {
  double got = 0;
  for (size_t i = 0; i < end && i < h.silent.size(); ++i) {
    if (!h.silent[i]) got += h.window;
  }
  return got;
}
// The level in dB of up to kLevelSeconds of sound from window `at` on
// (`forward`) or before it; NaN when there is none.
inline double levelDb(const Heard& h, size_t at, bool forward) {
  double sum = 0, n = 0;
  const double most = kLevelSeconds / h.window - 1e-9;
  for (size_t i = at; n < most && (forward ? i < h.power.size() : i > 0);) {
    const size_t w = forward ? i++ : --i;
    if (h.silent[w]) continue;
    sum += h.power[w];
    ++n;
  }
  return n > 0 && sum > 0 ? 10 * std::log10(sum / n) : std::nan("");
}
}  // namespace detail

inline double levelStep(const Heard& whole, const Heard& streamed, double at) {
  if (!whole.ok || !streamed.ok || streamed.window <= 0 || whole.window <= 0) return 0;
  const auto cut = static_cast<size_t>(std::lround(at / streamed.window));
  const size_t there = detail::windowAfterSound(whole, detail::soundBefore(streamed, cut));
  const double s = detail::levelDb(streamed, cut, true) - detail::levelDb(streamed, cut, false);
  const double w = detail::levelDb(whole, there, true) - detail::levelDb(whole, there, false);
  return std::isnan(s) || std::isnan(w) ? 0 : s - w;
}

// One piece the engine made, from its "Real-time factor" line: seconds from
// the request.
struct PieceSpan {
  double from = 0, to = 0, audio = 0;
};

// The player's events (see bench/paced_aplay.cc), seconds from the request.
struct PlayerEvent {
  char kind = 'r';  // r(ead), s(tart running), d(ry), e(nd)
  double at = 0;
  long long bytes = 0;
};

inline std::string fmt(const char* f, double a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

inline std::string escapeXml(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

// The timeline of one streamed request: the engine's pieces, the player's
// buffer (audio it holds, rebuilt from its reads and the card's pace),
// playback and any stall; a mark for the whole-text mode's first sound.
inline std::string timelineSvg(const std::string& title, const std::vector<PieceSpan>& pieces,
                               const std::vector<PlayerEvent>& events, double bytesPerSecond,
                               double capacitySeconds, double wholeFirstSound) {
  double end = wholeFirstSound;
  for (const PieceSpan& p : pieces) end = std::max(end, p.to);
  for (const PlayerEvent& e : events) end = std::max(end, e.at);
  end = std::ceil(end + 0.5);
  const double left = 110, width = 860, right = left + width;
  auto x = [&](double t) { return left + t / end * width; };
  const double rowPieces = 60, rowBuffer = 150, bufferHeight = 70, rowPlay = 250;
  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"330\" "
       "font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"1000\" height=\"330\" fill=\"white\"/>\n";
  s += "<text x=\"10\" y=\"20\" font-size=\"14\">" + escapeXml(title) + "</text>\n";
  // Axis: a tick a second.
  for (int t = 0; t <= static_cast<int>(end); ++t) {
    s += "<line x1=\"" + fmt("%.1f", x(t)) + "\" y1=\"40\" x2=\"" + fmt("%.1f", x(t)) +
         "\" y2=\"290\" stroke=\"#ddd\"/>\n";
    s += "<text x=\"" + fmt("%.1f", x(t)) + "\" y=\"305\" text-anchor=\"middle\">" +
         std::to_string(t) + "</text>\n";
  }
  s += "<text x=\"" + fmt("%.1f", (left + right) / 2) +
       "\" y=\"322\" text-anchor=\"middle\">seconds from the request</text>\n";
  s += "<text x=\"10\" y=\"" + fmt("%.0f", rowPieces + 14) + "\">engine pieces</text>\n";
  s += "<text x=\"10\" y=\"" + fmt("%.0f", rowBuffer - bufferHeight / 2) +
       "\">player buffer</text>\n";
  s += "<text x=\"10\" y=\"" + fmt("%.0f", rowPlay + 14) + "\">playback</text>\n";
  for (size_t i = 0; i < pieces.size(); ++i) {
    const PieceSpan& p = pieces[i];
    s += "<rect x=\"" + fmt("%.1f", x(p.from)) + "\" y=\"" + fmt("%.0f", rowPieces) +
         "\" width=\"" + fmt("%.1f", std::max(1.0, x(p.to) - x(p.from))) +
         "\" height=\"20\" fill=\"" + (i % 2 ? "#6a9fd4" : "#2f6fb0") + "\"><title>piece " +
         std::to_string(i + 1) + ": " + fmt("%.2f", p.audio) + " s of audio</title></rect>\n";
    s += "<text x=\"" + fmt("%.1f", x(p.from) + 2) + "\" y=\"" + fmt("%.0f", rowPieces + 34) +
         "\" font-size=\"10\">" + std::to_string(i + 1) + " (" + fmt("%.1f", p.audio) +
         " s)</text>\n";
  }
  // The buffer: reads fill it, a running card empties it at the byte rate.
  // Drawn as its level at the end of each pixel column, so that the picture
  // stays small whatever the number of reads.
  std::string path;
  double level = 0, at = 0;
  bool running = false;
  auto y = [&](double seconds) {
    return rowBuffer - std::min(1.0, seconds / capacitySeconds) * bufferHeight;
  };
  auto drainTo = [&](double t) {
    if (running) level = std::max(0.0, level - (t - at));
    at = std::max(at, t);
  };
  std::vector<std::pair<double, double>> playing, stalls;
  double runFrom = -1, dryFrom = -1;
  size_t next = 0;
  for (int column = 0; column <= static_cast<int>(width); ++column) {
    const double t = static_cast<double>(column) / width * end;
    for (; next < events.size() && events[next].at <= t; ++next) {
      const PlayerEvent& e = events[next];
      drainTo(e.at);
      if (e.kind == 'r') {
        level += static_cast<double>(e.bytes) / bytesPerSecond;
        if (dryFrom >= 0) {
          stalls.push_back({dryFrom, e.at});
          dryFrom = -1;
        }
      } else if (e.kind == 's') {
        running = true;
        runFrom = e.at;
      } else {
        running = false;
        if (runFrom >= 0) playing.push_back({runFrom, e.at});
        runFrom = -1;
        if (e.kind == 'd') dryFrom = e.at;
      }
    }
    drainTo(t);
    path += (column == 0 ? "M" : " L") + fmt("%.0f", x(t)) + "," + fmt("%.1f", y(level));
  }
  // (A dry moment followed by the end of the input, not by a read, is no stall.)
  s += "<line x1=\"" + fmt("%.0f", left) + "\" y1=\"" + fmt("%.0f", rowBuffer) + "\" x2=\"" +
       fmt("%.0f", right) + "\" y2=\"" + fmt("%.0f", rowBuffer) + "\" stroke=\"#999\"/>\n";
  s += "<text x=\"" + fmt("%.0f", right + 4) + "\" y=\"" +
       fmt("%.0f", rowBuffer - bufferHeight + 4) + "\" font-size=\"10\">" +
       fmt("%.0f", capacitySeconds * 1000) + " ms</text>\n";
  s += "<path d=\"" + path + "\" fill=\"none\" stroke=\"#2a8a3a\" stroke-width=\"1.5\"/>\n";
  for (const auto& [a, b] : playing) {
    s += "<rect x=\"" + fmt("%.1f", x(a)) + "\" y=\"" + fmt("%.0f", rowPlay) + "\" width=\"" +
         fmt("%.1f", std::max(1.0, x(b) - x(a))) +
         "\" height=\"20\" fill=\"#2a8a3a\"><title>playing</title></rect>\n";
  }
  for (const auto& [a, b] : stalls) {
    s += "<rect x=\"" + fmt("%.1f", x(a)) + "\" y=\"" + fmt("%.0f", rowPlay - 4) + "\" width=\"" +
         fmt("%.1f", std::max(2.0, x(b) - x(a))) +
         "\" height=\"28\" fill=\"#d22\"><title>stall: " + fmt("%.0f", (b - a) * 1000) +
         " ms</title></rect>\n";
  }
  if (!playing.empty()) {
    s += "<text x=\"" + fmt("%.1f", x(playing.front().first)) + "\" y=\"" +
         fmt("%.0f", rowPlay - 8) + "\" font-size=\"10\">first sound " +
         fmt("%.2f", playing.front().first) + " s" +
         (stalls.empty() ? ", no stall" : ", stalls in red") + "</text>\n";
  }
  if (wholeFirstSound > 0) {
    s += "<line x1=\"" + fmt("%.1f", x(wholeFirstSound)) + "\" y1=\"40\" x2=\"" +
         fmt("%.1f", x(wholeFirstSound)) +
         "\" y2=\"290\" stroke=\"#b05a00\" stroke-dasharray=\"4 3\"/>\n";
    s += "<text x=\"" + fmt("%.1f", x(wholeFirstSound) - 4) +
         "\" y=\"52\" font-size=\"10\" text-anchor=\"end\" fill=\"#b05a00\">whole-text mode: "
         "first sound " +
         fmt("%.2f", wholeFirstSound) + " s</text>\n";
  }
  s += "</svg>\n";
  return s;
}

}  // namespace vellaro::bench::listen
