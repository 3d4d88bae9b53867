// A host directory for tests of node handling: an installation root whose
// dravikd and dravikd_safe are the fake server of tests/world/dravikd, and
// room for node base directories. Everything in it is readable by the
// database user `dravik` (tests/world/setup-users), under which node
// processes run. Processes left running under it are killed when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace traskel::tests::support {

class FakeDravikdHost {
 public:
  FakeDravikdHost();
  ~FakeDravikdHost();

  const std::string& Dir() const { return dir_.path(); }
  // The installation root: Root()/dravikd, Root()/dravikd_safe, Root()/plancache.
  std::string Root() const { return dir_.path() + "/root"; }

  // A TCP port of 127.0.0.1 that nothing listens on at the moment.
  static int FreePort();
  // Runs tests/world/setup-users (as root) and gives the dravik user's IDs;
  // false when not root or the user cannot be made.
  static bool DravikUser(int64_t* uid, int64_t* gid);
  // The statements a node was sent (DATADIR/fake_statements.log), in order.
  static std::vector<std::string> Statements(const std::string& datadir);
  // The lines of a small text file; none when it is missing.
  static std::vector<std::string> Lines(const std::string& path);
  static void WriteFile(const std::string& path, const std::string& text);

 private:
  TempDir dir_;
};

}  // namespace traskel::tests::support
