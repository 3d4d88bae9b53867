/*
 * Finds S3 credentials and a role ARN by asking the environment first and then one profile of an
 * INI file. The file lookups share ReadSharedProfile, which picks the path and the profile, and
 * ReadIniSection, which turns the text into ordered pairs; how keys are matched and which
 * duplicate counts is left to the callers. Failures travel up as results until the getter joins
 * both sources' messages into one, or the role lookup turns them into an empty string. Between
 * calls only the filesystem object and the text of pipes already read are kept.
 */
#include "base/net/aws_credentials.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "base/core/error.h"
#include "base/text/text_format.h"

namespace traskel::base::net {

namespace {

std::string Trim(std::string_view text) {
  // The "\r" lets files with CRLF line ends parse: std::getline leaves it on the line, where it
  // would hide a header's closing bracket or stay in a value.
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  // Text that is empty or all blanks ends here, as substr would throw with npos for its start.
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// Set and not empty.
std::optional<std::string> Variable(const proc::EnvLookup& getenv, const std::string& name) {
  std::optional<std::string> value = getenv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> FirstVariable(const proc::EnvLookup& getenv, const std::string& a, const std::string& b) {
  std::optional<std::string> value = Variable(getenv, a);
  // Each pair of names is resolved on its own, so an id under the newer name can go with a secret
  // under the older one.
  return value ? value : Variable(getenv, b);
}

// The profile's key-value pairs of the shared credentials file, in the
// order they stand.
struct SharedProfile {
  std::string path;
  std::string profile;
  bool found = false;  // the file has a section of the profile
  std::vector<std::pair<std::string, std::string>> pairs;  // keys and values trimmed
};

core::Result<SharedProfile> ReadSharedProfile(const proc::EnvLookup& getenv, fs::Fs& fs) {
  SharedProfile out;
  out.profile = Variable(getenv, "AWS_PROFILE").value_or("default");
  out.path = Variable(getenv, "AWS_SHARED_CREDENTIALS_FILE").value_or("");
  // HOME matters only when no file is named, so a named file works without it.
  if (out.path.empty()) {
    std::optional<std::string> home = Variable(getenv, "HOME");
    if (!home) return core::MakeError("cannot find the shared credentials file: HOME is not set");
    out.path = *home + "/.aws/credentials";
  }

  core::Result<IniSection> section = ReadIniSection(fs, out.path, out.profile);
  if (!section.ok()) return core::Wrapf(section.error(), "failed to read shared credentials file {}", out.path);
  // A missing section is not an error at this level; each caller decides what it means.
  out.found = section->found;
  out.pairs = std::move(section->pairs);
  return out;
}

core::Result<AWSCredentials> FromSharedFile(const proc::EnvLookup& getenv, fs::Fs& fs) {
  core::Result<SharedProfile> file = ReadSharedProfile(getenv, fs);
  if (!file.ok()) return file.error();
  const std::string& profile = file->profile;
  const std::string& path = file->path;
  // The keys are read case-insensitively, the last value wins.
  AWSCredentials creds;
  creds.ProviderName = "shared credentials file";
  // A later pair overwrites an earlier one, also across repeated sections, and a later "key ="
  // with no value empties the field again.
  for (const auto& [name, value] : file->pairs) {
    std::string key = text::Lower(name);
    if (key == "aws_access_key_id") creds.AccessKeyID = value;
    if (key == "aws_secret_access_key") creds.SecretAccessKey = value;
    if (key == "aws_session_token") creds.SessionToken = value;
  }
  // Checked before the keys: a missing profile has no pairs and would otherwise be reported as
  // lacking its aws_access_key_id.
  if (!file->found) return core::Errorf("profile {} not found in shared credentials file {}", profile, path);
  if (creds.AccessKeyID.empty()) {
    return core::Errorf("profile {} in shared credentials file {} has no aws_access_key_id", profile, path);
  }
  if (creds.SecretAccessKey.empty()) {
    return core::Errorf("profile {} in shared credentials file {} has no aws_secret_access_key", profile, path);
  }
  return creds;
}

}  // namespace

core::Result<AWSCredentials> AWSCredentialsFromEnvironment(const proc::EnvLookup& getenv) {
  std::optional<std::string> id = FirstVariable(getenv, "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY");
  if (!id) return core::MakeError("AWS_ACCESS_KEY_ID or AWS_ACCESS_KEY not set in the environment");
  std::optional<std::string> secret = FirstVariable(getenv, "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY");
  if (!secret) {
    return core::MakeError("AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY not set in the environment");
  }
  return AWSCredentials{*id, *secret, Variable(getenv, "AWS_SESSION_TOKEN").value_or(""), "environment"};
}

fs::Fs& OsFs() {
  // Created on the first call and kept, so getters can hold the reference across calls.
  static std::shared_ptr<fs::Fs> os_fs = fs::NewOsFs();
  return *os_fs;
}

namespace {

// The text of a shared file, read afresh each time; a pipe (the shell's
// <(...)) gives its text only once, so that text is kept for the process's
// later looks at the same path.
core::Result<std::string> ReadSharedFile(fs::Fs& fs, const std::string& path) {
  core::Result<fs::FileInfo> info = fs.Stat(path);
  // When Stat fails the read is still tried, so the error the caller gets is the read's.
  if (!info.ok() || (info->mode & S_IFMT) != S_IFIFO) return fs::ReadFileAtMost(fs, path, kMaxCredentialFileBytes);
  static std::mutex mu;
  static std::map<std::string, std::string> kept;
  // Held across the read as well, so two threads cannot both drain one pipe: the second waits,
  // then finds the kept text.
  std::lock_guard lock(mu);
  if (auto it = kept.find(path); it != kept.end()) return it->second;
  core::Result<std::string> text = fs::ReadFileAtMost(fs, path, kMaxCredentialFileBytes);
  // A failed read is not kept, so a later call tries again.
  if (text.ok()) kept[path] = *text;
  return text;
}

}  // namespace

core::Result<IniSection> ReadIniSection(fs::Fs& fs, const std::string& path, const std::string& name) {
  core::Result<std::string> text = ReadSharedFile(fs, path);
  if (!text.ok()) return text.error();
  // Sections "[name]", pairs "key = value", comment lines "#" or ";". A
  // section that stands several times reads as one.
  IniSection out;
  bool in_section = false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    // A lone "[" does not pass, as its last character is not "]"; the size is thus at least 2 and
    // the subtraction cannot wrap.
    if (trimmed.front() == '[' && trimmed.back() == ']') {
      in_section = Trim(std::string_view(trimmed).substr(1, trimmed.size() - 2)) == name;
      out.found = out.found || in_section;
      continue;
    }
    // The first "=" splits the line, so "k = secret=ci" gives the value "secret=ci". Pairs above
    // the first header belong to no section and are dropped.
    size_t eq = trimmed.find('=');
    if (!in_section || eq == std::string::npos) continue;
    out.pairs.emplace_back(Trim(std::string_view(trimmed).substr(0, eq)),
                           Trim(std::string_view(trimmed).substr(eq + 1)));
  }
  return out;
}

AWSCredsGetter DelayedGetAWSCredsFrom(proc::EnvLookup getenv, fs::Fs& fs) {
  // Nothing is read until the getter is called. It owns its lookup function but holds the
  // filesystem by reference, so that must outlive it.
  return [getenv = std::move(getenv), &fs]() -> core::Result<AWSCredentials> {
    core::Result<AWSCredentials> env = AWSCredentialsFromEnvironment(getenv);
    // Credentials come whole from one source: an id without a secret in the environment is
    // dropped, not completed from the file.
    if (env.ok()) return env;
    core::Result<AWSCredentials> file = FromSharedFile(getenv, fs);
    if (file.ok()) return file;
    return core::Errorf("no S3 credentials found: {}; {}", env.error().Message(), file.error().Message());
  };
}

AWSCredsGetter DelayedGetAWSCreds() { return DelayedGetAWSCredsFrom(proc::ProcessEnv, OsFs()); }

std::string AWSRoleARNFrom(const proc::EnvLookup& getenv, fs::Fs& fs) {
  if (std::optional<std::string> arn = Variable(getenv, "AWS_ROLE_ARN")) return *arn;
  core::Result<SharedProfile> file = ReadSharedProfile(getenv, fs);
  if (!file.ok()) return "";
  // Stops at the first match, unlike FromSharedFile, where the last wins; an empty first role_arn
  // therefore gives no role even if a later one has a value.
  for (const auto& [key, value] : file->pairs) {
    if (key == "role_arn") return value;
  }
  return "";
}

std::string AWSRoleARN(const proc::EnvLookup& getenv) { return AWSRoleARNFrom(getenv, OsFs()); }

}  // namespace traskel::base::net
