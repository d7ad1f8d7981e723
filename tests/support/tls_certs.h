// Certificates and keys made at test time: a throwaway CA in a temporary
// directory that issues server certificates as PEM files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "transport/ssl_handles.h"

namespace kavrel::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // Writes contents to a file of the directory; returns its path.
  std::string write(std::string_view name, std::string_view contents) const;

 private:
  std::string path_;
};

struct CertSpec {
  std::string common_name = {};
  std::vector<std::string> dns_names = {};  // subjectAltName DNS entries, written as given
  std::vector<std::string> ip_addresses = {};
  // Issued by an intermediate CA; the chain file then holds the server
  // certificate and the intermediate.
  bool via_intermediate = false;
  // Its own key instead of the key the PKI shares between server
  // certificates (each such certificate of a PKI has a different one).
  bool own_key = false;
};

struct CertFiles {
  std::string chain_path;  // PEM: server certificate first, then intermediates
  std::string key_path;    // PEM private key, unencrypted
};

// The security level that a new context gets from the OpenSSL
// configuration in force (OPENSSL_CONF and the system's policy).
int security_level_in_force();

// A root CA written to ca.pem, with an intermediate CA (both P-384), which
// issues server certificates with RSA keys of the size the security level
// accepts (2048 bits up to level 2, 3072 at level 3). The keys are made
// once per process and shared by every PKI in it; certificates are new.
// Aborts on any OpenSSL failure: a broken fixture must not pass as a test
// result.
class TestPki {
 public:
  // Keys for the level in force in this process.
  TestPki();
  // Keys for a stricter level, for programs run under another policy.
  explicit TestPki(int security_level);

  const std::string &dir() const { return dir_.path(); }
  const std::string &ca_path() const { return ca_path_; }

  // Writes <name>.crt and <name>.key.
  CertFiles issue(std::string_view name, const CertSpec &spec);
  // A certificate signed by its own key (not by the CA).
  CertFiles self_signed(std::string_view name, const CertSpec &spec);
  // The shared server key, encrypted with AES-256-CBC under passphrase, as
  // <name>.key.
  std::string write_encrypted_key(std::string_view name, std::string_view passphrase);
  std::string write(std::string_view name, std::string_view contents) const {
    return dir_.write(name, contents);
  }

 private:
  CertFiles make_files(std::string_view name, const CertSpec &spec, bool self_signed);

  TempDir dir_;
  transport::EvpPkeyPtr ca_key_;
  transport::X509Ptr ca_cert_;
  transport::EvpPkeyPtr intermediate_key_;
  transport::X509Ptr intermediate_cert_;
  transport::EvpPkeyPtr server_key_;
  std::string ca_path_;
  unsigned rsa_bits_;
  size_t own_keys_ = 0;
  long next_serial_ = 1;
};

}  // namespace kavrel::test
