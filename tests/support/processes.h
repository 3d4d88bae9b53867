// Runs work in several child processes at once, for tests of what guards a
// file across processes (file locks, locked read-modify-write).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace traskel::tests::support {

// Forks `count` children that all start `work(i)` (i from 0) at the same
// moment and exit with its result; true when every child succeeded. Call it
// before the test starts threads of its own.
bool RunInProcesses(int count, const std::function<bool(int index)>& work);

// The argument and environment vectors to start `program` with (for execve
// or posix_spawn): `program` then `args`, and this process's environment with
// `env` added (a variable of `env` in place of this process's own). The vectors point into the object, which must outlive the start.
class ExecVectors {
 public:
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& env);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> words_, vars_;
  std::vector<char*> argv_, envp_;
};

// How a program ended: its exit status (128 + the signal when a signal ended
// it) and what it wrote.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// The port of a TCP socket that process `pid` listens on at the IPv4
// address `ipv4`: a server told to listen on port 0 takes one the kernel
// gives it, which no other test can take between a choice and the bind.
// 0 when none comes within 30 s, or the process has ended.
int ListeningPort(pid_t pid, const std::string& ipv4);
// Whether process `pid` listens on `port` at `ipv4` now: a server that must
// take a port chosen for it has taken it, and what answers there is it.
bool ListensOn(pid_t pid, const std::string& ipv4, int port);
// Whether any process of this network namespace listens on `port` at
// `ipv4` now.
bool AnyListensOn(const std::string& ipv4, int port);

// A program started in a process group of its own, its standard input empty
// (or `input`, the answers to its questions) and its output in files under
// `dir`, so that a test can interrupt it as a terminal does (SIGINT to the
// group) or as `kill -INT` does. `env` is added to this process's
// environment. Whatever is left of the group is killed when the object goes.
class StartedProgram {
 public:
  StartedProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& dir, const std::string& input = "");
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Waits up to a minute for a child of the program whose command line holds
  // `word` (the step to interrupt is under way); false when none came. Only
  // a child that runs a command counts: a copy of the program forked to run
  // one still has the program's own command line ("restart-node" holds
  // "start-node"), and under load it lasts long enough to be seen.
  bool WaitForChildWith(const std::string& word);
  // SIGINT to the program alone, or to its whole group.
  void Interrupt(bool group);
  // Any signal, to the program alone or to its group.
  void Signal(int signal, bool group);
  // SIGKILL to the program alone, as a crash or `kill -9` ends it.
  void Kill();
  Finished Wait();
  // The program's process ID (until Wait has reaped it).
  pid_t Pid() const { return pid_; }

 private:
  std::string out_, err_;
  std::string cmdline_;  // the program's words, each ended by a NUL
  pid_t pid_ = -1;
  Finished finished_;
};

// The write lock on a file held by another process, as another run of a
// program holds it: a child takes the lock (the whole file, as
// base::fs::AcquireFileWriteLock does) before the constructor returns and keeps
// it until Release or the object goes.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path);
  ~HeldLock() { Release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Whether the child took the lock.
  bool Held() const { return pid_ > 0; }
  // The child lets the lock go and ends; back once it has.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // the child ends when this end is closed
};

// The command lines of the processes this program started, at any depth,
// that share its network namespace (the world's hosts run in their own),
// one a line, words apart by blanks: what `ps` shows a user of the machine
// itself of the program under test. Other test programs running beside it
// say the same words, and are left out.
std::string OwnProcessList();

// Whether some process of the machine, in any namespace, has a command line
// holding `word`. With `mounts`, only a process whose mount table
// (/proc/PID/mountinfo, readable by every user) holds it counts: a world
// host's processes see that host's private views, whose sources name the
// host's directory (SshHosts::HostMounts), and go on seeing them when
// their SSH session has ended and they were handed to init. Other worlds
// on the machine (other test programs, run side by side) send the same
// statements to hosts of the same names.
bool AnyProcessWith(const std::string& word, const std::string& mounts = "");
// The command lines of those processes, one a line.
std::string ProcessesWith(const std::string& word, const std::string& mounts = "");

// The SSH control masters of the machine whose control sockets lie under
// `dir` (a test's runtime directory, which no other test shares).
int SshMastersUnder(const std::string& dir);
// Kills (SIGKILL) every SSH control master of the machine whose command
// line's words `which` picks, as a master ends that gives up on a host
// that stopped answering; how many it killed.
int KillSshMasters(const std::function<bool(const std::vector<std::string>& words)>& which);
// Sends `signal` to those masters (SIGSTOP: a master that no longer
// answers its clients); how many it reached.
int SignalSshMasters(const std::function<bool(const std::vector<std::string>& words)>& which, int signal);
// Waits up to a minute until some process has a command line holding
// `word` (a statement under way on a host: a command handed over on
// standard input shows it only there), or until none has (`present`
// false); whether it came to that. `mounts` as for AnyProcessWith.
bool WaitForProcessWith(const std::string& word, bool present = true, const std::string& mounts = "");

// Whether this process holds `path` open (a reader of a pipe that waits
// for its writer, say).
bool OpenHere(const std::string& path);

}  // namespace traskel::tests::support
