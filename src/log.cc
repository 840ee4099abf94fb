#include "log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fileio.h"

namespace vellaro {

void InitLog() {
  tzset();
}

void Log(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[40];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, now.tv_nsec / 1000);
  std::string line;
  line.reserve(static_cast<size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  // One write per line keeps lines whole; WriteAll only finishes a write that
  // a signal or a full pipe cut short. A failure has nowhere to be reported.
  (void)WriteAll(STDERR_FILENO, line);
}

void LogFatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

}  // namespace vellaro
