// A throw-away certificate authority for TLS tests.
//
//   tests::support::TestCA ca(dir.path());                     // dir/ca.pem, dir/ca.key
//   ASSERT_TRUE(ca.error().empty()) << ca.error();
//   tests::support::CertFiles server = ca.Issue("server");     // for 127.0.0.1 and localhost
//   ... trust ca.ca_file(), serve with server.cert and server.key
//
// Keys are EC P-256 (fast to make); certificates are valid from an hour ago
// for two days.
#pragma once

#include <string>

namespace traskel::tests::support {

// A certificate and its private key, as PEM files.
struct CertFiles {
  std::string cert;
  std::string key;
};

class TestCA {
 public:
  // Makes the CA's key and self-signed certificate in `dir` as
  // `<name>.pem` and `<name>.key`, with the subject `common_name`.
  explicit TestCA(const std::string& dir, const std::string& name = "ca",
                  const std::string& common_name = "Traskel Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // What failed; empty when the CA and every certificate issued were made.
  const std::string& error() const { return error_; }
  const std::string& ca_file() const { return files_.cert; }
  const CertFiles& files() const { return files_; }

  // A server certificate signed by this CA for the subject alternative
  // names `san` ("IP:127.0.0.1,DNS:localhost"), written to `<dir>/<name>.pem`
  // and `<name>.key`; both empty (and error() set) when that failed.
  CertFiles Issue(const std::string& name, const std::string& san = "IP:127.0.0.1,DNS:localhost");

 private:
  struct Keys;
  std::string dir_;
  CertFiles files_;
  std::string error_;
  Keys* keys_ = nullptr;
  long serial_ = 1;
};

}  // namespace traskel::tests::support
