// Helpers of the archive tests: running tools over an archive, reading it
// with Python's tarfile, and a child process with a file-size limit.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include "base/core/json.h"

namespace traskel::ops::report::driver::testing {

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command line, with its standard error joined to its output.
inline Ran Shell(const std::string& line) {
  Ran ran;
  FILE* pipe = popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) ran.out.append(buf, n);
  int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// Every entry of a gzip-compressed tar as Python's tarfile reads it: name,
// type, mode, uid, gid, uname, gname, size and the content in hex.
inline base::core::Json PythonEntries(const std::string& archive) {
  Ran ran = Shell("/usr/bin/python3 -c '"
                  "import sys, json, tarfile\n"
                  "out = []\n"
                  "with tarfile.open(sys.argv[1], \"r:gz\") as t:\n"
                  "  for m in t:\n"
                  "    f = t.extractfile(m) if m.isfile() else None\n"
                  "    out.append({\"name\": m.name, \"type\": m.type.decode(), \"mode\": m.mode,"
                  " \"uid\": m.uid, \"gid\": m.gid, \"uname\": m.uname, \"gname\": m.gname,"
                  " \"size\": m.size, \"hex\": f.read().hex() if f else \"\"})\n"
                  "print(json.dumps(out))' " +
                  archive);
  auto json = base::core::ParseJson(ran.out);
  return json.ok() ? *json : base::core::Json(ran.out);
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Runs `fn` in a child process whose files may not grow beyond `limit`
// bytes (writes beyond fail with EFBIG instead of a signal); the child's
// exit status is 0 when fn returned true.
inline int WithFileSizeLimit(rlim_t limit, const std::function<bool()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace traskel::ops::report::driver::testing
