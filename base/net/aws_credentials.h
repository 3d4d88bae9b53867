// S3 credentials for the backup commands and the blob-storage benchmark,
// looked up afresh on each call: first the environment (AWS_ACCESS_KEY_ID or
// AWS_ACCESS_KEY, AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, optional
// AWS_SESSION_TOKEN), then the shared credentials file, an INI file
// (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials) read for one
// profile (AWS_PROFILE, else "default"). The role to assume comes from
// AWS_ROLE_ARN, else from the same profile of the same file. An empty
// variable counts as unset. The values are secrets: nothing here prints or
// logs them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/proc/environ.h"  // EnvLookup

namespace traskel::base::net {

struct AWSCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty: none
  std::string ProviderName;  // where they were found: "environment" or "shared credentials file"
};

using AWSCredsGetter = std::function<core::Result<AWSCredentials>()>;

// The getter over the process environment and the operating system's files.
AWSCredsGetter DelayedGetAWSCreds();
// The getter over the given environment (variables read through `getenv`)
// and filesystem.
AWSCredsGetter DelayedGetAWSCredsFrom(proc::EnvLookup getenv, fs::Fs& fs);

// The role ARN of AWS_ROLE_ARN, else the "role_arn" of the profile's section
// in the shared credentials file (its first one; the key as written); empty
// when there is none or the file cannot be read. Never fails.
std::string AWSRoleARN(const proc::EnvLookup& getenv);  // the operating system's files
std::string AWSRoleARNFrom(const proc::EnvLookup& getenv, fs::Fs& fs);

// The credentials of the environment's variables alone.
core::Result<AWSCredentials> AWSCredentialsFromEnvironment(const proc::EnvLookup& getenv);

// One section of an INI file (the shared credentials and config files):
// its key-value pairs, trimmed, in the order they stand.
struct IniSection {
  bool found = false;  // the file has the section
  std::vector<std::pair<std::string, std::string>> pairs;
};
// A file longer than kMaxCredentialFileBytes fails, naming the file and the
// bound.
core::Result<IniSection> ReadIniSection(fs::Fs& fs, const std::string& path, const std::string& name);

// The most a shared credentials or config file, or a token file, may hold:
// real ones take a few kilobytes.
inline constexpr size_t kMaxCredentialFileBytes = 1 << 20;

// The operating system's filesystem, for the readers here.
fs::Fs& OsFs();

}  // namespace traskel::base::net
