// Capturing standard error for tests.
#include "support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kavrel::test {

// Points file descriptor 2 at an already unlinked temporary file and restores it on destruction.
// Both switches flush stdio first, so buffered text lands on the side it was written for. text()
// reads with pread, which leaves the shared write position alone.
StderrCapture::StderrCapture() {
  char path[] = "/tmp/kavrel-stderr-XXXXXX";
  file_ = ::mkostemp(path, O_CLOEXEC);
  if (file_ < 0) {
    std::perror("mkostemp");
    std::abort();
  }
  ::unlink(path);
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace kavrel::test
