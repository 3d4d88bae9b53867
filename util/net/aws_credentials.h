// S3 credentials for the backup commands, looked up afresh on each call:
// first the environment (AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY,
// AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, optional AWS_SESSION_TOKEN), then
// the shared credentials file, an INI file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials) read for one profile (AWS_PROFILE, else "default").
// The values are secrets: nothing here prints or logs them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/core/result.h"
#include "util/fs/fs.h"
#include "util/proc/environ.h"  // EnvLookup

namespace util {

struct AWSCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty: none
};

using AWSCredsGetter = std::function<Result<AWSCredentials>()>;

// The getter over the process environment and the operating system's files.
AWSCredsGetter DelayedGetAWSCreds();
// The getter over the given environment (variables read through `getenv`)
// and filesystem.
AWSCredsGetter DelayedGetAWSCredsFrom(EnvLookup getenv, fs::Fs& fs);

}  // namespace util
