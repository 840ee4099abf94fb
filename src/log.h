// The process-wide logger. Every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS.uuuuuu " (local time) followed by the message and a line
// end. Callable from any thread: each line is handed to the kernel in a single
// write, so lines from different threads never interleave.
#pragma once

#include <string_view>

namespace vellaro {

// Reads the local time zone once; call before the first line and before any
// other thread starts. Lines logged without it still work, in UTC at worst.
void InitLog();

// Writes one line. A line end is added unless the message already ends in one.
// Failures to write (a closed stderr, a full pipe) are ignored.
void Log(std::string_view message);

// Writes the line completely, then ends the process with exit status 1 at once,
// from whichever thread calls it; nothing else runs afterwards.
[[noreturn]] void LogFatal(std::string_view message);

}  // namespace vellaro
