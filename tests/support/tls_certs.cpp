// Test certificates with OpenSSL's API.
#include "support/tls_certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace kavrel::test {

namespace {

using transport::BioPtr;
using transport::EvpPkeyPtr;
using transport::X509Ptr;

// Makes test keys and certificates in memory with OpenSSL and writes them as PEM files into a
// temporary directory. A PKI takes its keys from a process-wide cache, signs a root and an
// intermediate CA when constructed, and then signs server certificates on request, with serial
// numbers from one counter per PKI. Each key handle holds its own reference, so cache and PKIs can
// drop theirs independently. OpenSSL and file-writing failures go through one check that prints
// the error queue and aborts, so callers get no error to handle.
void require(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "test certificate helper: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// RSA size that the security level gives at least as many bits of security
// as it asks for (levels 0 to 2 all accept 2048).
unsigned rsa_bits_for(int level) {
  static constexpr unsigned kBits[] = {2048, 2048, 2048, 3072, 7680, 15360};
  // Levels outside the table are clamped to its ends: -1 gives 2048 bits, 3 gives 3072, 7 gives
  // 15360.
  return kBits[std::clamp(level, 0, 5)];
}

// Keys are slow to make, so each process makes one of each kind it needs
// and every PKI of the process shares it; index tells keys of one kind apart.
EVP_PKEY *shared_key(unsigned rsa_bits, size_t index) {
  static std::mutex mutex;
  static std::map<std::pair<unsigned, size_t>, EvpPkeyPtr> keys;
  // Held while a key is being made, so two threads asking for the same kind wait for one key
  // instead of making two.
  std::lock_guard lock(mutex);
  EvpPkeyPtr &key = keys[{rsa_bits, index}];
  if (key == nullptr) {
    // 0 bits: the CA keys, on P-384, which every level up to 4 accepts.
    key.reset(rsa_bits == 0 ? EVP_EC_gen("P-384") : EVP_RSA_gen(rsa_bits));
    require(key != nullptr, "making a test key");
  }
  // Borrowed: the map keeps its reference and never replaces an entry, so the pointer stays good
  // after the lock is released.
  return key.get();
}

// Turns a borrowed key into an owning handle by taking one more reference, which the handle drops
// when it goes.
EvpPkeyPtr share(EVP_PKEY *key) {
  require(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
  return EvpPkeyPtr(key);
}

void add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value) {
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  require(ext != nullptr, "X509V3_EXT_conf_nid");
  require(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_EXTENSION_free(ext);
}

// issuer null: self-signed with key.
X509Ptr make_cert(EVP_PKEY *key, const std::string &common_name, X509 *issuer, EVP_PKEY *issuer_key,
                  bool is_ca, const std::vector<std::string> &dns,
                  const std::vector<std::string> &ips, long serial) {
  X509Ptr cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  require(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
  // Valid from an hour ago, so a slightly different clock does not reject a new certificate.
  require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400) != nullptr, "notAfter");
  require(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME *name = X509_get_subject_name(cert.get());
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char *>(common_name.c_str()),
                                     -1, -1, 0) == 1,
          "CN");
  X509 *signer = issuer != nullptr ? issuer : cert.get();
  // Comes after the subject is filled in: when self-signed, the signer is this same certificate
  // and its subject is copied from here.
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints,
                is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(
      cert.get(), &ctx, NID_key_usage,
      is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  // Hashes the public key, so the key must already be set. The authority identifier below is taken
  // from the issuer's copy of this extension.
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid");
  if (!is_ca) add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  std::string alt;
  for (const std::string &d : dns) alt += (alt.empty() ? "DNS:" : ",DNS:") + d;
  for (const std::string &ip : ips) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  if (!alt.empty()) add_extension(cert.get(), &ctx, NID_subject_alt_name, alt);

  // Signing comes last because the signature covers every field and extension set above.
  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha384()) > 0,
          "X509_sign");
  return cert;
}

std::string to_pem(X509 *cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

// A null cipher writes the key unencrypted, and the passphrase then plays no part.
std::string key_to_pem(EVP_PKEY *key, const EVP_CIPHER *cipher, std::string_view passphrase) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string pass(passphrase);
  require(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, cipher,
                                       reinterpret_cast<const unsigned char *>(pass.data()),
                                       static_cast<int>(pass.size()), nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
  char *data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavrel-test-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so the path is taken from it only afterwards.
  require(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view contents) const {
  std::string file = path_ + "/" + std::string(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Closed before the check, so that an error in flushing the last bytes is caught too.
  out.close();
  require(out.good(), "writing a test file");
  return file;
}

int security_level_in_force() {
  transport::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  require(ctx != nullptr, "SSL_CTX_new");
  return SSL_CTX_get_security_level(ctx.get());
}

TestPki::TestPki() : TestPki(security_level_in_force()) {}

TestPki::TestPki(int security_level) : rsa_bits_(rsa_bits_for(security_level)) {
  // Size 0 selects the CA keys: index 0 for the root, 1 for the intermediate. Their certificates
  // take serials 1 and 2, so the first one issued gets 3.
  ca_key_ = share(shared_key(0, 0));
  ca_cert_ = make_cert(ca_key_.get(), "kavrel test root CA", nullptr, nullptr, true, {}, {},
                       next_serial_++);
  intermediate_key_ = share(shared_key(0, 1));
  intermediate_cert_ = make_cert(intermediate_key_.get(), "kavrel test intermediate CA",
                                 ca_cert_.get(), ca_key_.get(), true, {}, {}, next_serial_++);
  server_key_ = share(shared_key(rsa_bits_, 0));
  ca_path_ = dir_.write("ca.pem", to_pem(ca_cert_.get()));
}

CertFiles TestPki::issue(std::string_view name, const CertSpec &spec) {
  return make_files(name, spec, false);
}

CertFiles TestPki::self_signed(std::string_view name, const CertSpec &spec) {
  return make_files(name, spec, true);
}

CertFiles TestPki::make_files(std::string_view name, const CertSpec &spec, bool self_signed) {
  // Incremented before use, so own keys start at index 1 and never match the shared server key at
  // index 0. Another PKI with the same key size counts from 1 again and gets the same keys.
  EvpPkeyPtr own = spec.own_key ? share(shared_key(rsa_bits_, ++own_keys_)) : nullptr;
  EVP_PKEY *key = own != nullptr ? own.get() : server_key_.get();
  X509 *issuer = nullptr;
  EVP_PKEY *issuer_key = nullptr;
  if (!self_signed) {
    issuer = spec.via_intermediate ? intermediate_cert_.get() : ca_cert_.get();
    issuer_key = spec.via_intermediate ? intermediate_key_.get() : ca_key_.get();
  }
  X509Ptr cert = make_cert(key, spec.common_name, issuer, issuer_key, false, spec.dns_names,
                           spec.ip_addresses, next_serial_++);
  std::string chain = to_pem(cert.get());
  // The server certificate stays first and its issuer follows; the root is not in the chain, as
  // clients get it from ca.pem.
  if (!self_signed && spec.via_intermediate) chain += to_pem(intermediate_cert_.get());
  CertFiles files;
  files.chain_path = dir_.write(std::string(name) + ".crt", chain);
  files.key_path = dir_.write(std::string(name) + ".key", key_to_pem(key, nullptr, ""));
  return files;
}

// The key matches any certificate of this PKI issued without own_key. Reusing a name given to
// issue() overwrites that certificate's key file.
std::string TestPki::write_encrypted_key(std::string_view name, std::string_view passphrase) {
  return dir_.write(std::string(name) + ".key",
                    key_to_pem(server_key_.get(), EVP_aes_256_cbc(), passphrase));
}

}  // namespace kavrel::test
