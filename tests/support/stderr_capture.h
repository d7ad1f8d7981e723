// Standard error of the test process redirected into a temporary file, to
// see exactly what the library writes there.
#pragma once

#include <string>

namespace kavrel::test {

class StderrCapture {
 public:
  StderrCapture();
  // Puts the original standard error back.
  ~StderrCapture();
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  // Everything written since the capture began.
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace kavrel::test
