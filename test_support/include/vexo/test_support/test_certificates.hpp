/*
 * Builds a throwaway chain in the constructor: a self-signed authority, then a server certificate
 * signed with the authority's key. A client is given the authority's file to trust, while the
 * server loads its own certificate and key files. The authority's key is never written, so nothing
 * more can be signed with it once construction ends. The files last only as long as the object,
 * which must outlive whatever still opens them by path.
 */
#pragma once

// A certificate authority and a server certificate for 127.0.0.1 (and "localhost"), made afresh
// for each use and written to a temporary folder with the server's key, for HTTPS peers and
// stand-ins on loopback. Links OpenSSL (through the foundation).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace vexo::test_support {

class TestCertificates {
 public:
  TestCertificates() {
    // The process number separates test programs running at once, the counter separates objects
    // within one: process 4242 makes vexo-test-ca-4242-0, then vexo-test-ca-4242-1.
    dir_ = std::filesystem::temp_directory_path() /
           ("vexo-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    auto ca_key = make_key();
    auto ca = make_certificate(ca_key.get(), ca_key.get(), nullptr, "Vexo Test CA", true);
    auto server_key = make_key();
    auto server = make_certificate(server_key.get(), ca_key.get(), ca.get(), "127.0.0.1", false);
    write_certificate(ca.get(), ca_file());
    write_certificate(server.get(), certificate_file());
    FILE* file = std::fopen(key_file().c_str(), "w");
    PEM_write_PrivateKey(file, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
  }
  ~TestCertificates() { std::filesystem::remove_all(dir_); }

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string certificate_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

  static int& counter() {
    static int value = 0;
    return value;
  }

  static Key make_key() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  static void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // With no issuer the certificate stands as its own, as for the authority. "hash" and "keyid"
    // are worked out from this context, so the subject's public key must be set before.
    X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // The certificate stores a copy, so the extension is still freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }

  static Certificate make_certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer,
                                      const char* common_name, bool authority) {
    Certificate certificate(X509_new(), X509_free);
    X509* c = certificate.get();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(c, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // A certificate made at 12:00 holds from 11:00 to 13:00, which leaves room for a clock that is
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, key);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    if (authority) {
      add_extension(c, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_extension(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_extension(c, issuer, NID_subject_key_identifier, "hash");
    } else {
      add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_extension(c, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add_extension(c, issuer, NID_ext_key_usage, "serverAuth");
      // Taken from the issuer's subject key identifier, which the authority must therefore already
      // carry.
      add_extension(c, issuer, NID_authority_key_identifier, "keyid");
    }
    // The signature covers everything set above, so it comes last.
    X509_sign(c, signer, EVP_sha256());
    return certificate;
  }

  static void write_certificate(X509* certificate, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    PEM_write_X509(file, certificate);
    std::fclose(file);
  }

  std::filesystem::path dir_;
};

}  // namespace vexo::test_support
