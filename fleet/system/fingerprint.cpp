/*
 * Reduces what `ssh-keyscan` prints about a host to one digest: the scan's text is cut down to its
 * key fields, which are sorted and then hashed together. Sorting comes before hashing so that the
 * order of the scan's lines does not change the result. A failed scan and a scan without keys both
 * end in an error; hashing an empty list would give all hosts without keys the same fingerprint.
 */
#include "fleet/system/fingerprint.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "base/core/stream.h"
#include "base/crypto/sha256.h"
#include "base/proc/run_output.h"

namespace traskel::fleet::system {

base::core::Result<std::string> SSHKeyscan(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                           const std::string& hostname, int port) {
  std::vector<std::string> args;
  if (port != 0) args = {"-p", std::to_string(port)};
  // The name is an operand even when it begins with "-".
  args.push_back("--");
  args.push_back(hostname);
  base::proc::CmdPtr cmd = exec(ctx, "ssh-keyscan", args);
  auto out = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  auto err = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  base::proc::RunResult result = cmd->Run();
  // The collected standard error is used only here; after a successful run it is dropped.
  if (!result.ok()) {
    return base::core::Wrapf(result.err, "ssh-keyscan against host {} failed. STDERR: {}", hostname,
                             base::proc::Truncate(err->str()));
  }
  return out->str();
}

std::vector<std::string> GetKeys(std::string_view keyscan) {
  std::vector<std::string> keys;
  size_t start = 0;
  // `start` may equal the size, which substr accepts. The 13 characters "h ssh-rsa AAA" are one
  // line; `start` then becomes 14 and the loop ends.
  while (start <= keyscan.size()) {
    size_t end = keyscan.find('\n', start);
    if (end == std::string_view::npos) end = keyscan.size();
    std::string_view line = keyscan.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      // After trailing blanks `i` is at the end of the line and no field is left to add.
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() >= 3) keys.emplace_back(fields[2]);
  }
  // Duplicates stay in the list, so a repeated key also counts in the digest.
  std::sort(keys.begin(), keys.end());
  return keys;
}

base::core::Result<std::string> GetHostFingerprint(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                                   const std::string& hostname, int port) {
  auto scan = SSHKeyscan(ctx, exec, hostname, port);
  if (!scan.ok()) return scan.error();
  std::vector<std::string> keys = GetKeys(*scan);
  if (keys.empty()) return base::core::Errorf("host {} does not have ssh host keys", hostname);

  base::core::Result<std::unique_ptr<base::crypto::Sha256>> sha = base::crypto::Sha256::New();
  if (!sha.ok()) return base::core::Wrapf(sha.error(), "cannot compute the host key fingerprint of host {}", hostname);
  for (const std::string& key : keys) (*sha)->Update(key);
  return (*sha)->HexDigest();
}

}  // namespace traskel::fleet::system
