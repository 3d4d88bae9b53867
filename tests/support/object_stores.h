// The object-store emulators of the npm test components (tests/node_modules,
// installed by scripts/install-deps.sh): s3rver and azurite, each on a free
// port of the address given (loopback, or the world bridge's address so that
// the test hosts reach it too). Both go when the object goes.
//
//   tests::support::S3rver s3(address, {"bkt"});
//   ASSERT_EQ(s3.error(), "");
//   ... s3://bkt?region=us-east-1&endpoint_url=<s3.Endpoint()>, keys S3RVER (secret unchecked)
//
//   tests::support::Azurite azure(address, "acct1", key_of_this_run, {"cont"});
//   ... azure.Endpoint() is http://ADDRESS:PORT/acct1
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace traskel::tests::support {

// Empty when both emulators are installed, else which one is missing.
std::string ObjectStoresMissing();

class S3rver {
 public:
  // Serves `buckets`, made at its start. It accepts the access key S3RVER
  // and checks no signature version 4.
  S3rver(const std::string& address, const std::vector<std::string>& buckets);
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;
  // Empty once it answers, else what failed.
  const std::string& error() const { return error_; }
  std::string Endpoint() const;  // http://ADDRESS:PORT

 private:
  TempDir dir_;
  std::string address_;
  int port_ = 0;
  std::unique_ptr<StartedProgram> server_;
  std::string error_;
};

class Azurite {
 public:
  // Serves one account with `key` (base64; a key of the run, never the
  // emulator's published one) and `containers`, made once it answers. It
  // checks Shared Key signatures.
  Azurite(const std::string& address, const std::string& account, const std::string& key,
          const std::vector<std::string>& containers);
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;
  const std::string& error() const { return error_; }
  std::string Endpoint() const;  // http://ADDRESS:PORT/ACCOUNT
  // The endpoint with "{account}" in place of the account's name.
  std::string EndpointPattern() const;

 private:
  std::string CreateContainer(const std::string& name) const;

  TempDir dir_;
  std::string address_, account_, key_;
  int port_ = 0;
  std::unique_ptr<StartedProgram> server_;
  std::string error_;
};

}  // namespace traskel::tests::support
