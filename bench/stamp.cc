// SPDX-License-Identifier: MIT
// Stand-in engine and player for vellaro-bench, linked statically so that
// its own start costs next to nothing. Called as "piper" it stamps its start,
// reads its standard input to the end and stamps its end; called as anything
// else (aplay) it stamps its start. Stamps are nanoseconds since the epoch,
// one per line, appended to $BENCH_STAMPS/{engine_start,engine_end,
// player_start}.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void stamp(const char* name) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const char* dir = std::getenv("BENCH_STAMPS");
  if (dir == nullptr) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s", dir, name);
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%lld%09ld\n", static_cast<long long>(ts.tv_sec),
                              ts.tv_nsec);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, line, static_cast<size_t>(n)) < 0) std::perror("stamp");
  ::close(fd);
}

}  // namespace

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash != nullptr ? slash + 1 : argv[0];
  if (std::strcmp(name, "piper") != 0) {
    stamp("player_start");
    return 0;
  }
  stamp("engine_start");
  char buf[4096];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  stamp("engine_end");
  return 0;
}
