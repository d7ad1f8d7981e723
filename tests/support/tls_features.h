// What the running OpenSSL offers, its build and the security policy in
// force together, for tests whose cases need a particular TLS feature. Each
// answer is empty when the feature is there, else a text naming what the
// system lacks, for GTEST_SKIP.
#pragma once

#include <string>
#include <vector>

namespace kavrel::test {

// The TLS 1.2 suites (OpenSSL names) that a client may offer here, and with
// ffdhe2048 set, whether a server may use that RFC 7919 group for DHE.
std::string missing_tls12(const std::vector<std::string> &suites, bool ffdhe2048 = false);

}  // namespace kavrel::test
