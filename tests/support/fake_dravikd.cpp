/*
 * Builds a directory tree in which tests can run fake nodes, and clears away the processes left in
 * it. The constructor lays out the installation root, with both server names linked to one Python
 * script. The destructor scans for pid files while dir_ still exists, since members are destroyed
 * after its body. The static helpers need no instance.
 */
#include "tests/support/fake_dravikd.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace traskel::tests::support {

namespace stdfs = std::filesystem;

FakeDravikdHost::FakeDravikdHost() {
  chmod(dir_.path().c_str(), 0755);
  stdfs::create_directories(Root() + "/plancache");
  // Set explicitly because create_directories() is subject to the umask, and another user needs
  // search permission on each level.
  chmod(Root().c_str(), 0755);
  chmod((Root() + "/plancache").c_str(), 0755);
  WriteFile(Root() + "/plancache/template.plan", "plan\n");
  std::string fake = SourceDir() + "/tests/world/dravikd/fake_dravikd.py";
  stdfs::create_symlink(fake, Root() + "/dravikd");
  stdfs::create_symlink(fake, Root() + "/dravikd_safe");
}

FakeDravikdHost::~FakeDravikdHost() {
  // Node processes that a test left behind: each pid file under the
  // directory names one, and only one whose command line names the
  // directory is ours.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir_.path(), ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    std::string name = it->path().filename();
    if (name != "dravikd_safe.pid" && name != "dravikd.pid") continue;
    std::ifstream in(it->path());
    long pid = 0;
    // Zero, one and negative numbers are refused: negated below, 1 would become kill(-1), which
    // signals every process we may signal.
    if (!(in >> pid) || pid <= 1) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream ss;
    ss << cmd.rdbuf();
    // A process that has ended yields an empty command line and is skipped here, as is an
    // unrelated one that reused the number.
    if (ss.str().find(dir_.path()) == std::string::npos) continue;
    // The negative number reaches the whole process group; the second call covers a process that
    // leads no group.
    kill(-static_cast<pid_t>(pid), SIGKILL);
    kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

int FakeDravikdHost::FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  // Port 0 was bound, so the kernel chose one, and this reads it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool FakeDravikdHost::DravikUser(int64_t* uid, int64_t* gid) {
  if (geteuid() != 0) return false;
  std::string cmd = SourceDir() + "/tests/world/setup-users >/dev/null";
  if (std::system(cmd.c_str()) != 0) return false;
  passwd* pw = getpwnam("dravik");
  if (pw == nullptr) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

std::vector<std::string> FakeDravikdHost::Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> FakeDravikdHost::Statements(const std::string& datadir) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(datadir + "/fake_statements.log")) {
    // Each log line is one JSON string, so a statement's own line feeds stay escaped until here; a
    // malformed line throws.
    out.push_back(nlohmann::json::parse(line).get<std::string>());
  }
  return out;
}

void FakeDravikdHost::WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace traskel::tests::support
