// What the running OpenSSL offers, its build and the security policy in
// force together, for tests whose cases need a particular TLS feature. Each
// answer is empty when the feature is there, else a text naming what the
// system lacks, for GTEST_SKIP.
#pragma once

#include <string>
#include <vector>

namespace kavrel::test {

// The TLS 1.2 suites (OpenSSL names) that a client may offer here.
std::string missing_tls12_suites(const std::vector<std::string> &suites);

// Whether a server may use the RFC 7919 group ffdhe2048 for DHE.
std::string missing_ffdhe2048();

}  // namespace kavrel::test
