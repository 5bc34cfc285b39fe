#pragma once
// A certificate authority made for one test, and a server certificate it signs for 127.0.0.1
// and localhost, written as PEM files: loopback TLS servers use them, and the client trusts the
// authority through Http's extra trusted-CA setting (verification stays on).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vb::test {

struct TestCertificates {
  std::filesystem::path authority;  // the CA certificate
  std::filesystem::path certificate;
  std::filesystem::path key;
};

namespace certificates_detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void extend(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

inline X509* make(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                  const char* names) {
  X509* certificate = X509_new();
  check(certificate != nullptr, "new");
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : certificate;
  if (!issuer) {
    extend(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
    extend(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    extend(certificate, signer, NID_subject_key_identifier, "hash");
  } else {
    extend(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
    extend(certificate, signer, NID_key_usage, "critical,digitalSignature");
    extend(certificate, signer, NID_ext_key_usage, "serverAuth");
    extend(certificate, signer, NID_subject_alt_name, names);
    extend(certificate, signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(certificate, issuerKey, EVP_sha256()) > 0, "sign");
  return certificate;
}

inline void writeCertificate(const std::filesystem::path& path, X509* certificate) {
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "open");
  const bool ok = PEM_write_X509(file, certificate) == 1;
  std::fclose(file);
  check(ok, "write certificate");
}

inline void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "open");
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "write key");
}

}  // namespace certificates_detail

// `names` are the server certificate's subject alternative names, in OpenSSL's notation.
inline TestCertificates makeTestCertificates(const std::filesystem::path& folder,
                                             const char* names = "IP:127.0.0.1,DNS:localhost") {
  using namespace certificates_detail;
  EVP_PKEY* authorityKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");
  check(authorityKey && serverKey, "keys");
  X509* authority = make(authorityKey, "Vellumbright Test Authority", nullptr, authorityKey, 1, names);
  X509* server = make(serverKey, "127.0.0.1", authority, authorityKey, 2, names);
  TestCertificates made{folder / "authority.pem", folder / "server.pem", folder / "server-key.pem"};
  writeCertificate(made.authority, authority);
  writeCertificate(made.certificate, server);
  writeKey(made.key, serverKey);
  X509_free(server);
  X509_free(authority);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(authorityKey);
  return made;
}

}  // namespace vb::test
