// SPDX-License-Identifier: MIT
// A stand-in for piper, written as a shell script for the daemon to run as
// its engine. It reads its arguments the way the daemon gives them and then
// works in the mode they ask for:
//   --output_file F: reads the whole text from standard input into $text and
//     writes F (in $out);
//   --output_dir D (resident): answers piper's JSON lines one by one, in the
//     daemon's form of a line and for texts without escapes: $text and $out
//     are the line's, and its answer is "$out" on standard output.
// $model and $dir hold the voice model and the output directory. Whatever a
// test needs beyond that is one of the knobs below, each a piece of shell;
// the files it leaves for the test go to $VELLARO_TEST_DIR.
#pragma once

#include <string>

namespace vellaro::testing {

struct FakeEngine {
  // Run first, with the arguments as given in "$@".
  std::string start{};
  // Once the whole text has been read, for --output_file.
  std::string speak = R"(cp "$VELLARO_TEST_DIR/fixture.wav" "$out")";
  // Resident: once before the first line (the voice load).
  std::string load{};
  // Resident: for each line, before its answer; `continue` skips the answer.
  std::string line = R"(cp "$VELLARO_TEST_DIR/fixture.wav" "$out")";
  // Resident: after each answer.
  std::string answered{};
  // Resident: once its input has ended.
  std::string end{};

  std::string Script() const {
    std::string s = "#!/bin/sh\n" + start + "\n";
    s += R"(dir='' out='' model=''
while [ $# -gt 0 ]; do
  case "$1" in
    --output_dir) dir=$2; shift 2 ;;
    --output_file) out=$2; shift 2 ;;
    --model) model=$2; shift 2 ;;
    *) shift ;;
  esac
done
if [ -z "$dir" ]; then
text=$(cat)
)";
    s += speak + "\nelse\n" + load + "\n";
    s += R"(while IFS= read -r line; do
  text=${line#'{"text": "'} text=${text%'", "output_file": "'*}
  out=${line##*'"output_file": "'} out=${out%'"}'}
)";
    s += line + "\n  echo \"$out\"\n" + answered + "\ndone\n" + end + "\nfi\n";
    return s;
  }
};

}  // namespace vellaro::testing
