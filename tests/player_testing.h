// SPDX-License-Identifier: MIT
// A stream player over a stand-in aplay, for the tests of what writes to
// one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "command_lines.h"
#include "speech_testing.h"
#include "stream_player.h"

namespace vellaro::testing {

// Starts a stream player for 16-bit mono at 22050 Hz whose aplay is the
// shell `script`, written into `dir` and found first in PATH. A player that
// cannot start fails the test and gives null.
inline std::unique_ptr<StreamPlayer> StartScriptedPlayer(const TempDir& dir,
                                                         const std::string& script) {
  WriteScript(dir / "aplay", script);
  const char* old = std::getenv("PATH");
  ScopedEnv path("PATH", dir.path() + ":" + (old != nullptr ? old : "/usr/bin:/bin"));
  Result<ChildSpec> command = PlayerCommand("", PlayerInput::Stream(WavFormat{}));
  EXPECT_TRUE(command.ok()) << command.text();
  if (!command.ok()) return nullptr;
  Result<Child> child = Child::Start(command.value());
  EXPECT_TRUE(child.ok()) << child.text();
  if (!child.ok()) return nullptr;
  Result<std::unique_ptr<StreamPlayer>> player = StreamPlayer::Adopt(std::move(child.value()));
  EXPECT_TRUE(player.ok()) << player.text();
  return player.ok() ? std::move(player.value()) : nullptr;
}

}  // namespace vellaro::testing
