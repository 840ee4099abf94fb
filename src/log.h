// SPDX-License-Identifier: MIT
// The process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS.uuuuuu " (local time) followed by the message and a line
// end. Callable from any thread: each line is handed to the kernel in a single
// write, so lines from different threads never interleave.
//
// One event is one line, whatever the message carries: text from outside
// (an engine's error output, a status, a path) could otherwise break a line
// into pieces without time stamp or level tag, or forge a line of its own.
// So the message is written in its one-line form (see OneLine).
#pragma once

#include <string>
#include <string_view>

namespace vellaro {

// Reads the local time zone once, and whether standard error is the
// journal; call before the first line and before any other thread starts.
// Lines logged without it still work, in UTC at worst.
//
// When standard error is the journal, each line starts with its syslog
// priority instead of the time stamp, so that journald files it at that
// priority and stamps it itself: "<3>" for "[ERROR]" and "[FATAL]", "<4>"
// for "[WARN]", "<6>" for "[INFO]" and untagged messages, "<7>" for
// "[DEBUG]". The message itself is unchanged.
void InitLog();

// True when `journalStream` (the value of JOURNAL_STREAM, "device:inode" in
// decimal, as systemd sets it) names the file that standard error is open on
// right now. False for a missing or malformed value.
bool StderrIsJournal(const char* journalStream);

// Writes one line: the message in its one-line form. A line end is added
// unless the message already ends in one; that one line end is kept as the
// line's end, any other is escaped. Failures to write (a closed stderr, a full
// pipe) are ignored.
void Log(std::string_view message);

// Writes the line completely, then ends the process with exit status 1 at once,
// from whichever thread calls it; nothing else runs afterwards.
[[noreturn]] void LogFatal(std::string_view message);

// `text` with everything that could end a line or steer a terminal written as
// an escape, and everything else unchanged (backslashes included, so that
// texts already quoted with Quote keep their form): \n \r \t for those
// controls; \xhh (lower-case hex) for the other ASCII controls, DEL and every
// byte that is not valid UTF-8; \u0080..\u009f for the C1 controls (U+0085,
// the next-line character, among them) and \u2028, \u2029 for the Unicode
// line and paragraph separators.
std::string OneLine(std::string_view text);

}  // namespace vellaro
