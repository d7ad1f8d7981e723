// Running a real tool (openssl, ffmpeg) from a test and collecting what it
// printed.
#pragma once

#include <string>
#include <vector>

namespace kavrel::test {

struct ProcessResult {
  bool exited = false;  // false: ended by a signal
  int exit_code = -1;
  std::string output;   // standard output and standard error, interleaved
};

// Runs argv[0] found on PATH with standard input from /dev/null and waits
// for it to end.
ProcessResult run_process(const std::vector<std::string> &argv);

}  // namespace kavrel::test
