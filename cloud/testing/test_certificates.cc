/*
 * Builds a two-level chain with OpenSSL for TLS tests: a self-signed P-256 authority and a server
 * certificate it signs, then writes both certificates and the server key as PEM files.
 * make_certificate fills what both certificates share (version, serial, validity, subject, public
 * key); the caller then sets the issuer, adds extensions through add_extension, and signs last,
 * since extensions added after signing would not be covered. Every OpenSSL failure goes through
 * check to give_up, which prints the error queue and aborts, so nothing here returns an error.
 * Keys and certificates are held in unique_ptrs with OpenSSL deleters.
 */
#include "cloud/testing/test_certificates.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace morvel::cloud::testing {
namespace {

// Deleters that free keys and certificates with OpenSSL's own functions.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The OpenSSL error queue gives the library's reason next to the step named in what.
[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "test certificates: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) give_up(what);
}

// The context names issuer and subject so that "hash" computes the subject key identifier from
// cert and "keyid" copies the issuer's; without a config database, value must be a plain extension
// string.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext && X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  // X509_add_ext adds a copy, so the local extension is freed here.
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "a certificate");
  // Version value 2 is X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // An hour back, for clocks that differ a little; two days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Length -1 makes OpenSSL measure common_name itself, and location -1 appends the entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key");
  return cert;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "opening a PEM file");
  // A non-null cert selects writing the certificate; otherwise key is written as an unencrypted
  // private key.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before the check, whether or not the write worked.
  std::fclose(f);
  check(ok, "writing a PEM file");
}

bool is_ip(const std::string& host) {
  // 16 bytes holds an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TestCertificates make_test_certificates(const std::string& folder, const std::vector<std::string>& hosts) {
  // Both keys are generated afresh on each call.
  Pkey ca_key(EVP_EC_gen("P-256"));
  Pkey server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "making keys");

  Cert ca = make_certificate(ca_key.get(), "Morvel test authority", 1);
  // Self-signed: the issuer is its own subject.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // CA:TRUE and keyCertSign are what let a client accept this certificate as the signer of the
  // server's.
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The authority's subject key identifier must exist before the server's "keyid" extension reads
  // it from the issuer.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  Cert server = make_certificate(server_key.get(), "Morvel test server", 2);
  // The issuer name must equal the authority's subject for a client to build the chain.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string names;
  for (const auto& host : hosts) {
    if (!names.empty()) names += ",";
    names += (is_ip(host) ? "IP:" : "DNS:") + host;
  }
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  // With no hosts the certificate carries no subject alternative name at all.
  if (!names.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
  // Signed with the authority's key, so only a client trusting ca.pem accepts it.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  // The files go straight into folder, which must already exist, as fopen does not create it.
  TestCertificates out{folder + "/ca.pem", {folder + "/server.pem", folder + "/server.key"}};
  write_pem(out.ca_file, ca.get(), nullptr);
  write_pem(out.server.certificate, server.get(), nullptr);
  write_pem(out.server.private_key, nullptr, server_key.get());
  return out;
}

}  // namespace morvel::cloud::testing
