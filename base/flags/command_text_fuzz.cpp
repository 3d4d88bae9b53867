// Fuzz target: the SSH address parser and the command-line splitter take any
// text without crashing. An accepted address has a host and a port in range;
// the arguments of any split command, quoted and joined again, split into the
// same arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/flags/ssh.h"
#include "base/text/shellquote.h"
#include "tests/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto address = traskel::base::flags::ParseSSHArgs(text);
  if (address.ok()) {
    traskel::tests::Check(!address->host.empty(), "an accepted address has no host", text);
    traskel::tests::Check(address->port >= 0 && address->port <= 65535, "an accepted address has a port out of range",
                          text);
  }

  auto args = traskel::base::text::ParseShellCmd(text);
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += traskel::base::text::Shellquote(arg);
  }
  traskel::tests::Check(traskel::base::text::ParseShellCmd(joined) == args, "quoted arguments split differently",
                        joined);
  int counter = 0;
  (void)traskel::base::text::PrintCmdGen(args, &counter);
  return 0;
}
