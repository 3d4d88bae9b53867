/*
 * Builds a self-signed CA in memory and on disk, then signs leaf certificates with it. The
 * constructor and Issue both go through MakeCert and WritePem, and the key and certificate the
 * constructor keeps are what sign later leaves. A failed step leaves its text in error_; once that
 * is set, Issue returns empty paths without trying, so one look at error() after several calls
 * covers them all.
 */
#include "tests/support/test_ca.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace traskel::tests::support {

// Outside the file's anonymous namespace, as TestCA::Keys holds them.
struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertPtr = std::unique_ptr<X509, FreeCert>;

namespace {

std::string OpenSSLError(const std::string& what) {
  // This takes the oldest queued error; the rest are cleared below so that a later failure does
  // not report them.
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  ERR_clear_error();
  return what + ": " + text;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" reads the key of cert and "keyid" reads the key identifier of issuer, so both must
  // already be filled in when this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` with the subject `common_name`, signed by
// `issuer_key` as `issuer` (itself when null).
CertPtr MakeCert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer,
                 EVP_PKEY* issuer_key, const std::string& san) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // A self-signed certificate is its own signer, which is why its subject is set before being
  // copied as the issuer.
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  // This goes into the CA too, because a leaf's "keyid:always" fails when its issuer has no key
  // identifier.
  bool ok = AddExtension(c, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(c, signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(c, signer, NID_authority_key_identifier, "keyid:always") &&
         AddExtension(c, signer, NID_ext_key_usage, "serverAuth,clientAuth") &&
         (san.empty() || AddExtension(c, signer, NID_subject_alt_name, san));
  }
  // The signature covers all the fields above, so signing comes last.
  if (!ok || X509_sign(c, issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first so that the file is closed even after a failed write; it also reports
  // errors in flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

struct TestCA::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCA::TestCA(const std::string& dir, const std::string& name, const std::string& common_name)
    : dir_(dir), keys_(new Keys) {
  keys_->key.reset(EVP_EC_gen("P-256"));
  if (!keys_->key) {
    error_ = OpenSSLError("making the CA key");
    return;
  }
  // The CA takes serial 1 and the first issued certificate 2, so no two from this issuer share
  // one.
  keys_->cert = MakeCert(keys_->key.get(), common_name, serial_++, nullptr, keys_->key.get(), "");
  if (!keys_->cert) {
    error_ = OpenSSLError("making the CA certificate");
    return;
  }
  CertFiles files{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  if (!WritePem(files.cert, keys_->cert.get(), nullptr) || !WritePem(files.key, nullptr, keys_->key.get())) {
    error_ = "writing " + files.cert + " or " + files.key;
    return;
  }
  files_ = files;
}

TestCA::~TestCA() { delete keys_; }

CertFiles TestCA::Issue(const std::string& name, const std::string& san) {
  if (!error_.empty()) return {};
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert = key ? MakeCert(key.get(), name, serial_++, keys_->cert.get(), keys_->key.get(), san) : nullptr;
  if (!cert) {
    error_ = OpenSSLError("making the certificate " + name);
    return {};
  }
  // The name is both the subject and the file name, so issuing it twice overwrites the earlier
  // pair.
  CertFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  if (!WritePem(files.cert, cert.get(), nullptr) || !WritePem(files.key, nullptr, key.get())) {
    error_ = "writing " + files.cert + " or " + files.key;
    return {};
  }
  return files;
}

}  // namespace traskel::tests::support
