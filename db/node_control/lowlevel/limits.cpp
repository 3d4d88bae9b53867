// This process's resource limits, which the node processes it starts
// inherit, and the kernel settings the database needs: raised where the
// system allows it, with a warning for each that stays too low.
#include <sys/resource.h>

#include <cerrno>

#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/proc/run_output.h"
#include "base/proc/virtual_memory/virtual_memory.h"
#include "db/node_control/lowlevel/stream_query.h"

namespace traskel::db::node_control::lowlevel {

namespace {

// Linux's resource numbers on x86, handed unchanged to the system calls. The tests use the same
// numbers as literals.
constexpr int kNproc = 6, kNofile = 7, kNice = 13;

class OsRlimiter final : public Rlimiter {
 public:
  // The caller's limit is written only on success; after an error it keeps its old value.
  base::core::Error Getrlimit(int resource, Rlimit* limit) override {
    rlimit r{};
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &r) != 0)
      return base::core::MakeError(base::core::ErrnoText(errno));
    limit->Cur = r.rlim_cur;
    limit->Max = r.rlim_max;
    return {};
  }
  base::core::Error Setrlimit(int resource, const Rlimit& limit) override {
    // The braces fill rlim_cur first and rlim_max second, so the soft limit has to stay in front.
    rlimit r{limit.Cur, limit.Max};
    if (::setrlimit(static_cast<__rlimit_resource>(resource), &r) != 0)
      return base::core::MakeError(base::core::ErrnoText(errno));
    return {};
  }
};

std::string RlimitName(int resource) {
  switch (resource) {
    case kNproc: return "NPROC";
    case kNofile: return "NOFILE";
    case kNice: return "NICE";
    default: return std::to_string(resource);
  }
}

std::string LimitText(uint64_t v) { return v == RLIM_INFINITY_VALUE ? "RLIM_INFINITY" : std::to_string(v); }

// Does nothing when env has no Io, and then the arguments are not evaluated either, so they must
// not carry side effects. The do/while makes the macro a single statement.
#define LOG(env, ...)                                    \
  do {                                                   \
    if ((env).Io != nullptr) (env).Io->Logf(__VA_ARGS__); \
  } while (0)

// Tries the ladder's values in order; true once the limit is acceptable.
bool SetRlimit(Env& env, Rlimiter& r, int resource, const std::vector<uint64_t>& ladder, uint64_t /*cur*/, uint64_t max) {
  std::string name = RlimitName(resource);
  for (uint64_t value : ladder) {
    // The comparison is strict. With a hard limit of 16000, an unprivileged process is refused the
    // larger steps, then 16000 is not below max and is set, which lifts the soft limit to the hard
    // one.
    if (value < max) {
      // The hard limit already allows more than this step asks: both limits
      // stay as they are.
      LOG(env, "Leaving rlimit {} set to {}", name, max);
      return true;
    }
    // An Error tests true when it holds a failure, so the negation means both limits now equal
    // value. A refusal moves on to the next step.
    if (!r.Setrlimit(resource, {value, value})) {
      LOG(env, "Set rlimit {} to {}", name, LimitText(value));
      return true;
    }
    LOG(env, "Failed to set rlimit {} to {}", name, LimitText(value));
  }
  LOG(env, "Failed to set rlimit {} to any value", name);
  return false;
}

// Returns the warning text, or an empty string when there is nothing to report; the other checks
// below follow the same convention.
std::string RlimitNproc(Env& env, Rlimiter& r) {
  Rlimit l;
  if (r.Getrlimit(kNproc, &l)) {
    LOG(env, "unable to fetch the current Nproc limit");
    // A failed read does not end the attempt: the ladder still runs, with a default limit.
    l = {};
  }
  if (SetRlimit(env, r, kNproc, NprocAttempts, l.Cur, l.Max)) return "";
  // The last step of the ladder doubles as the minimum quoted in the warning, so the smallest
  // value must stay at the end.
  uint64_t min = NprocAttempts.back();
  Rlimit again;
  if (r.Getrlimit(kNproc, &again)) {
    return fmt::format("The maximum number of processes the current process can create should be at least {}. Failed "
                       "to get this system's current limit.",
                       min);
  }
  // A hard limit equal to min gives no warning, even if setting that value was refused.
  if (again.Max < min) {
    return fmt::format("The maximum number of processes the current process can create should be at least {}. This "
                       "system is currently configured with the limit set to {}.",
                       min, again.Max);
  }
  return "";
}

std::string RlimitNofile(Env& env, Rlimiter& r) {
  Rlimit l;
  // The outcome is kept because the default limit put in after a failure must not be quoted later
  // as the system's current one.
  bool readFailed = static_cast<bool>(r.Getrlimit(kNofile, &l));
  if (readFailed) {
    LOG(env, "unable to fetch the current Nofile limit");
    l = {};
  }
  if (SetRlimit(env, r, kNofile, NofileAttempts, l.Cur, l.Max)) return "";
  uint64_t min = NofileAttempts.back();
  if (readFailed) {
    return fmt::format("The number of allowed open file descriptors should be at least {}. Failed to get this system's "
                       "current limit.",
                       min);
  }
  // The first reading still holds here, since no step of the ladder succeeded in changing the
  // limit.
  if (l.Max < min) {
    return fmt::format("The number of allowed open file descriptors should be at least {}. This system is currently "
                       "configured with the limit set to {}.",
                       min, l.Max);
  }
  return "";
}

std::string RlimitNice(Env& env, Rlimiter& r) {
  // Linux computes the lowest nice value a process may take as 20 minus this limit, so 30 allows
  // down to -10.
  constexpr uint64_t want = 30;
  if (!r.Setrlimit(kNice, {want, want})) return "";
  LOG(env, "Failed to set rlimit {} to {}", RlimitName(kNice), want);
  Rlimit l;
  if (r.Getrlimit(kNice, &l)) {
    return fmt::format("The NICE limit should be at least {}. Failed to get this system's current limit.", want);
  }
  if (l.Max < want) {
    return fmt::format("The NICE limit should be at least {}. This system is currently configured with the limit set "
                       "to {}.",
                       want, l.Max);
  }
  return "";
}

base::core::Result<int64_t> GetSysctl(const base::core::ContextPtr& ctx, Env& env, const std::string& key) {
  auto cmd = env.Exec(ctx, "sysctl", {"-n", key});
  auto out = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);  // a number
  cmd->SetStdout(out);
  if (base::core::Error err = cmd->Run().err) return err;
  std::string text = out->str();
  // Strips the line end, so "128\n" is parsed as "128". For blank output b is npos, which substr
  // would answer with an exception, hence the separate case.
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  auto value = base::core::ParseInt(b == std::string::npos ? "" : text.substr(b, e - b + 1));
  if (!value.ok()) return value.error();
  LOG(env, "sysctl {} currently set to: {}.", key, *value);
  return *value;
}

// Changes the running kernel for the whole machine; sysctl -w does not store the value for the
// next boot.
base::core::Error SetSysctl(const base::core::ContextPtr& ctx, Env& env, const std::string& key, int64_t value) {
  base::core::Error err = env.Exec(ctx, "sysctl", {"-w", fmt::format("{}={}", key, value)})->Run().err;
  if (err) {
    LOG(env, "Failed to set sysctl {}={}", key, value);
  } else {
    LOG(env, "Set sysctl {}={}", key, value);
  }
  return err;
}

std::string KernelSetting(const base::core::ContextPtr& ctx, Env& env, const std::string& key, int64_t min,
                          const std::string& why) {
  auto value = GetSysctl(ctx, env, key);
  if (!value.ok()) {
    // Without a known current value nothing is written, because min could be lower than what the
    // kernel already has.
    return fmt::format("{}, {} should be at least {}. Failed to get this system's current limit.", why, key, min);
  }
  if (*value >= min) return "";
  if (!SetSysctl(ctx, env, key, min)) return "";
  return fmt::format("Failed to set {}. {}, {} should be at least {}. The current value is {}.", key, why, key, min,
                     *value);
}

}  // namespace

// Built on the first call and shared by later callers; it holds no state of its own.
Rlimiter& SystemRlimiter() {
  static OsRlimiter r;
  return r;
}

std::vector<std::string> Commands::SetSystemLimits(const base::core::ContextPtr& ctx, Env& env, Rlimiter& r) const {
  std::vector<std::string> warnings;
  // Drops the empty strings, so the result holds real warnings in the order of the checks. A
  // failed check does not stop the ones after it.
  auto add = [&](std::string w) {
    if (!w.empty()) warnings.push_back(std::move(w));
  };
  add(RlimitNproc(env, r));
  add(RlimitNofile(env, r));
  add(RlimitNice(env, r));
  add(KernelSetting(ctx, env, "vm.max_map_count", 1000000000, "To avoid memory errors"));
  add(KernelSetting(ctx, env, "net.core.somaxconn", 1024, "To avoid network timeouts"));
  auto total = base::proc::virtual_memory::GetTotalMemory(ctx, env.Exec);
  if (!total.ok()) {
    add("Failed to get system memory information. Skip checking vm.min_free_kbytes");
  } else {
    // The total is in bytes: dividing by 102400 converts to KiB and takes one percent. 16 GiB
    // gives 17179869184 / 102400 = 167772; 512 GiB would give 5368709 and is capped at 4194304,
    // which is 4 GiB.
    int64_t min = static_cast<int64_t>(std::min<uint64_t>(*total / 102400, 4194304));
    add(KernelSetting(ctx, env, "vm.min_free_kbytes", min, "To avoid crashes on OOM conditions"));
  }
  return warnings;
}

}  // namespace traskel::db::node_control::lowlevel
