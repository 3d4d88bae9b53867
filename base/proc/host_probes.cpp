/*
 * Resolves host names to address texts and tells whether a name leads to this machine. IsLocalhost
 * asks whichever Resolver it is given; DefaultResolver supplies the one backed by getaddrinfo.
 * That one shares a small Lookup record between the waiting caller and a detached thread, and the
 * record lives until the last of them lets go.
 */
#include "base/proc/host_probes.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <mutex>
#include <thread>

namespace traskel::base::proc {
namespace {

// getaddrinfo cannot be interrupted: it runs on a thread of its own, and a
// caller whose context ends stops waiting for it.
class SystemResolver final : public Resolver {
 public:
  core::Result<std::vector<std::string>> LookupHost(const core::ContextPtr& ctx, const std::string& host) override {
    struct Lookup {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<core::Result<std::vector<std::string>>> result;
    };
    auto lookup = std::make_shared<Lookup>();
    // The thread may outlast the caller, so it owns copies of the pointer and the host. Resolve
    // runs without the lock, which is taken just to publish the result.
    std::thread([lookup, host] {
      auto result = Resolve(host);
      std::lock_guard lock(lookup->mu);
      lookup->result.emplace(std::move(result));
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
    core::Subscription sub = ctx->OnDone([weak = std::weak_ptr<Lookup>(lookup)] {
      if (auto l = weak.lock()) {
        // Taking the lock before notifying keeps the wake-up from falling between the waiter's
        // check of its condition and its sleep.
        std::lock_guard lock(l->mu);
        l->cv.notify_all();
      }
    });
    std::unique_lock lock(lookup->mu);
    lookup->cv.wait(lock, [&] { return lookup->done || ctx->Done(); });
    // A finished lookup wins even if the context has ended as well.
    if (!lookup->done) return ctx->Err();
    return std::move(*lookup->result);
  }

 private:
  static core::Result<std::vector<std::string>> Resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type avoids an entry per type for the same address; the search below
    // drops repeats that remain, keeping the resolver's order.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return core::Errorf("lookup {}: {}", host, gai_strerror(rc));
    std::vector<std::string> addrs;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src = a->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(a->ai_family, src, buf, sizeof buf)) {
        std::string text = buf;
        if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.push_back(text);
      }
    }
    freeaddrinfo(res);
    return addrs;
  }
};

}  // namespace

Resolver& DefaultResolver() {
  static SystemResolver resolver;
  return resolver;
}

core::Result<bool> IsLocalhost(const core::ContextPtr& ctx, const std::string& host, Resolver& resolver) {
  core::Result<std::vector<std::string>> addrs = resolver.LookupHost(ctx, host);
  if (!addrs.ok()) {
    return core::Wrapf(addrs.error(), "error looking up address {}", host);
  }
  for (const auto& a : *addrs) {
    if (a.starts_with("127") || a == "::1") return true;
  }
  return false;
}

}  // namespace traskel::base::proc
