#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base/concurrency/timers.h"
#include "base/core/textcompat.h"
#include "base/net/http_client.h"
#include "host/connection/connection.h"
#include "model/backup/repository/blob_store.h"

namespace traskel::model::backup::repository {

namespace {

constexpr int kOpenAttempts = 15;
constexpr std::chrono::milliseconds kFirstWait{1000};
constexpr std::chrono::milliseconds kMaxWait{60000};

// A downloaded object, read back from an anonymous temporary file: objects
// can be far larger than memory should hold.
class TempFileReader final : public ReadCloser {
 public:
  explicit TempFileReader(std::FILE* f) : f_(f) {}
  ~TempFileReader() override { Close().Ignore(); }
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    if (f_ == nullptr) return base::core::MakeError("read of a closed object");
    size_t n = std::fread(buffer, 1, size, f_);
    if (n == 0 && std::ferror(f_)) return base::core::MakeError("cannot read the downloaded object");
    return n;
  }
  base::core::Error Close() override {
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
    return {};
  }

 private:
  std::FILE* f_;
};

// Hands what arrives on to `out`, up to `limit` bytes: past that the
// download ends with `overlong`, or, when that is none, with kEnough.
class BoundedSink final : public base::core::Writer {
 public:
  BoundedSink(uint64_t limit, base::core::Error overlong, std::function<base::core::Error(std::string_view)> out)
      : limit_(limit), overlong_(std::move(overlong)), out_(std::move(out)) {}
  base::core::Error Write(std::string_view data) override {
    const bool past = data.size() > limit_ - written_;
    if (past && overlong_) return overlong_;
    if (past) data = data.substr(0, limit_ - written_);
    if (base::core::Error err = out_(data)) return err;
    written_ += data.size();
    if (past) return kEnough;
    return {};
  }
  uint64_t written() const { return written_; }

  // What ends a download that reached the limit (compared by identity).
  static inline const base::core::Error kEnough = base::core::NewSentinel("the part of the object wanted has arrived");

 private:
  uint64_t limit_;
  base::core::Error overlong_;
  std::function<base::core::Error(std::string_view)> out_;
  uint64_t written_ = 0;
};

// What an object that its level's listing does not name may hold: more
// than any blob list or metadata object.
constexpr uint64_t kUnlistedObjectBytes = uint64_t{1} << 30;

// No repository's level lists more than this, in this many pages: a store
// that goes on past them would list until memory runs out.
constexpr size_t kMaxListEntries = 1'000'000;
constexpr size_t kMaxListKeyBytes = 256 << 20;
constexpr size_t kMaxListPages = 10'000;

// The store as one bucket asks it: once a request has timed out, the
// later ones are not sent (StoreStoppedAnswering). A store that stops
// answering would otherwise hold each of them for its whole time out in
// turn: a deletion of many keys for hours before it says anything.
class StopsAtATimeout final : public BlobStore {
 public:
  explicit StopsAtATimeout(BlobStorePtr inner) : inner_(std::move(inner)) {}

  base::core::Error Read(const base::core::ContextPtr& ctx, const std::string& key,
                         base::core::Writer& sink) override {
    if (stopped_) return NotAsked();
    return Watched(inner_->Read(ctx, key, sink));
  }
  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& key) override {
    if (stopped_) return NotAsked();
    base::core::Result<bool> exists = inner_->Exists(ctx, key);
    if (!exists.ok()) return Watched(exists.error());
    return exists;
  }
  base::core::Error Delete(const base::core::ContextPtr& ctx, const std::string& key) override {
    if (stopped_) return NotAsked();
    return Watched(inner_->Delete(ctx, key));
  }
  base::core::Error Write(const base::core::ContextPtr& ctx, const std::string& key, std::string_view data) override {
    if (stopped_) return NotAsked();
    return Watched(inner_->Write(ctx, key, data));
  }
  base::core::Result<Page> ListPage(const base::core::ContextPtr& ctx, const std::string& prefix,
                                    const std::string& marker) override {
    if (stopped_) return NotAsked();
    base::core::Result<Page> page = inner_->ListPage(ctx, prefix, marker);
    if (!page.ok()) return Watched(page.error());
    return page;
  }

 private:
  base::core::Error Watched(const base::core::Error& err) {
    const auto* failed = err.As<base::net::http::TransferError>();
    if (failed == nullptr || !failed->TimedOut()) return err;
    stopped_ = err;
    return base::core::Make<StoreStoppedAnswering>(err, true);
  }
  base::core::Error NotAsked() const { return base::core::Make<StoreStoppedAnswering>(stopped_, false); }

  BlobStorePtr inner_;
  base::core::Error stopped_;  // the request that timed out
};

class CloudBucket final : public Bucket {
 public:
  CloudBucket(BlobStorePtr store, std::string prefix, base::core::SleepFunc sleep, std::chrono::milliseconds list_time)
      : store_(std::make_unique<StopsAtATimeout>(std::move(store))),
        prefix_(std::move(prefix)),
        sleep_(std::move(sleep)),
        list_time_(list_time) {}

  base::core::Error Close() override {
    store_.reset();
    return {};
  }

  base::core::Error Delete(const base::core::ContextPtr& ctx, const std::string& key) override {
    return store_->Delete(ctx, prefix_ + key);
  }

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& key) override {
    return store_->Exists(ctx, prefix_ + key);
  }

  base::core::Result<std::vector<ListEntry>> List(const base::core::ContextPtr& ctx,
                                                  const std::string& prefix) override {
    return ListLevel(ctx, prefix, nullptr);
  }

  base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& key) override {
    return store_->Write(ctx, prefix_ + key, "");
  }

  // The whole object, no longer than its listing says it is.
  base::core::Result<ReadCloserPtr> Open(const base::core::ContextPtr& ctx, const std::string& key) override {
    base::core::Result<Bound> bound = BoundOf(ctx, key);
    if (!bound.ok()) return bound.error();
    return OpenWithin(ctx, key, bound->bytes, Overlong(key, *bound));
  }

  base::core::Result<ReadCloserPtr> OpenHead(const base::core::ContextPtr& ctx, const std::string& key,
                                             size_t bytes) override {
    return OpenWithin(ctx, key, bytes, {});
  }

  // Each object straight from the store to `consume`, no longer than its
  // listing says it is; one that is not there, or not readable yet, as Open
  // has it.
  base::core::Error ReadEach(const base::core::ContextPtr& ctx, const std::vector<std::string>& keys,
                             const ChunkSink& consume) override {
    for (size_t i = 0; i < keys.size(); ++i) {
      base::core::Result<Bound> bound = BoundOf(ctx, keys[i]);
      if (!bound.ok()) return bound.error();
      BoundedSink sink(bound->bytes, Overlong(keys[i], *bound),
                       [&](std::string_view data) { return consume(i, data); });
      base::core::Error err = store_->Read(ctx, prefix_ + keys[i], sink);
      if (!err) continue;
      if (err.As<NotFoundError>() == nullptr || sink.written() > 0) return err;
      base::core::Result<ReadCloserPtr> opened = OpenWithin(ctx, keys[i], bound->bytes, Overlong(keys[i], *bound));
      if (!opened.ok()) return opened.error();
      if (base::core::Error read = host::connection::ReadEachStream(
              1, [&](size_t) -> base::core::Result<ReadCloserPtr> { return std::move(*opened); },
              [&](size_t, std::string_view data) { return consume(i, data); })) {
        return read;
      }
    }
    return {};
  }

 private:
  // List, with the lengths of the listed objects that the store gives put
  // into `sizes` (by key) when set.
  base::core::Result<std::vector<ListEntry>> ListLevel(const base::core::ContextPtr& ctx, const std::string& prefix,
                                                       std::map<std::string, uint64_t>* sizes) {
    std::vector<ListEntry> entries;
    size_t key_bytes = 0;
    std::string marker;
    const std::string listed = base::core::Quote(prefix_ + prefix);
    // A store that hands out a marker it gave before would list forever;
    // the markers are kept as hashes, which bounds what they cost.
    std::set<size_t> markers;
    // A store that hands out fresh markers slowly is held to the listing's
    // time as well as to its pages.
    auto [list_ctx, cancel] = base::core::WithTimeout(ctx, list_time_);
    struct Cancel {
      base::core::CancelFunc f;
      ~Cancel() { f(); }
    } release{cancel};
    auto too_long = [&](size_t pages) {
      return base::core::Errorf(
          "listing {}: the store is still listing after {} ({} pages), more than any repository needs", listed,
          base::core::FormatDuration(list_time_), pages);
    };
    for (size_t pages = 1;; ++pages) {
      base::core::Result<BlobStore::Page> page = store_->ListPage(list_ctx, prefix_ + prefix, marker);
      if (!page.ok()) {
        if (!(ctx && ctx->Done()) && list_ctx->Done()) return too_long(pages - 1);
        return page.error();
      }
      if (!page->Next.empty() && !markers.insert(std::hash<std::string>()(page->Next)).second) {
        return base::core::Errorf(
            "listing {}: the store gave the continuation marker {} a second time, so the listing "
            "would never end",
            listed, base::core::Quote(page->Next));
      }
      for (ListEntry& entry : page->Entries) {
        if (entry.Key.compare(0, prefix_.size(), prefix_) != 0) continue;
        std::string key = entry.Key.substr(prefix_.size());
        // Listings go up in key order; a store that resumes from the last
        // object can send a level of the page before once more.
        if (!entries.empty() && key <= entries.back().Key) continue;
        key_bytes += key.size();
        if (entries.size() >= kMaxListEntries || key_bytes > kMaxListKeyBytes) {
          return base::core::Errorf(
              "listing {}: the store lists more than {} entries or {} MiB of keys, more than any "
              "repository holds",
              listed, kMaxListEntries, kMaxListKeyBytes >> 20);
        }
        if (sizes != nullptr) {
          if (auto it = page->Sizes.find(entry.Key); it != page->Sizes.end()) (*sizes)[key] = it->second;
        }
        entries.push_back({std::move(key), entry.IsDir});
      }
      marker = page->Next;
      if (marker.empty()) break;
      if (list_ctx->Done() && !(ctx && ctx->Done())) return too_long(pages);
      if (pages >= kMaxListPages) {
        return base::core::Errorf(
            "listing {}: the store is still listing after {} pages, more than any repository needs", listed,
            kMaxListPages);
      }
    }
    return entries;
  }

  // The most object `key` may hold, and whether its listing said so.
  struct Bound {
    uint64_t bytes = kUnlistedObjectBytes;
    bool listed = false;
  };
  // The length that the listing of the key's level gives (that level listed
  // once, on first need), else kUnlistedObjectBytes.
  base::core::Result<Bound> BoundOf(const base::core::ContextPtr& ctx, const std::string& key) {
    const size_t slash = key.rfind('/');
    const std::string level = slash == std::string::npos ? "" : key.substr(0, slash + 1);
    if (listed_levels_.count(level) == 0) {
      base::core::Result<std::vector<ListEntry>> listed = ListLevel(ctx, level, &sizes_);
      if (!listed.ok()) return listed.error();
      listed_levels_.insert(level);
    }
    if (auto it = sizes_.find(key); it != sizes_.end()) return Bound{it->second, true};
    return Bound{};
  }

  base::core::Error Overlong(const std::string& key, const Bound& bound) const {
    if (bound.listed) {
      return base::core::Errorf("the object {} goes on past the {} bytes that the store lists for it",
                                base::core::Quote(prefix_ + key), bound.bytes);
    }
    return base::core::Errorf(
        "the object {}, whose length the store does not list, goes on past {}, more than such an object holds",
        base::core::Quote(prefix_ + key), base::core::BoundText(bound.bytes));
  }

  // Open with retries, the object kept up to `bytes`: past them the download
  // ends with `overlong`, or, when that is none, the object is cut there.
  base::core::Result<ReadCloserPtr> OpenWithin(const base::core::ContextPtr& ctx, const std::string& key,
                                               uint64_t bytes, const base::core::Error& overlong) {
    base::core::Result<ReadCloserPtr> result = base::core::MakeError("not tried");
    base::core::Error stopped = base::concurrency::RunWithRetry(
        ctx,
        [&] {
          bool final = true;
          result = OpenOnce(ctx, key, bytes, overlong, &final);
          return final;
        },
        {kOpenAttempts, kFirstWait, kMaxWait}, sleep_);
    if (stopped) return stopped;
    return result;
  }

  // One attempt; `final` false when the object is listed but not readable.
  base::core::Result<ReadCloserPtr> OpenOnce(const base::core::ContextPtr& ctx, const std::string& key, uint64_t bytes,
                                             const base::core::Error& overlong, bool* final) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return base::core::MakeError("cannot make a temporary file for a downloaded object");
    auto reader = std::make_unique<TempFileReader>(f);
    BoundedSink sink(bytes, overlong, [f](std::string_view data) -> base::core::Error {
      if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) {
        return base::core::MakeError("cannot keep the downloaded object: the temporary file cannot be written");
      }
      return {};
    });
    base::core::Error err = store_->Read(ctx, prefix_ + key, sink);
    if (!err || err.Is(BoundedSink::kEnough)) {
      std::rewind(f);
      return ReadCloserPtr(std::move(reader));
    }
    if (err.As<NotFoundError>() == nullptr) return err;
    base::core::Result<bool> exists = store_->Exists(ctx, prefix_ + key);
    if (!exists.ok()) return err;
    if (!*exists) return kErrBlobNotFound;
    *final = false;
    return err;
  }

  BlobStorePtr store_;
  std::string prefix_;
  base::core::SleepFunc sleep_;
  std::chrono::milliseconds list_time_;
  // The levels listed for the bounds of objects, and the lengths listed.
  std::set<std::string> listed_levels_;
  std::map<std::string, uint64_t> sizes_;
};

}  // namespace

BucketPtr NewCloudBucket(BlobStorePtr store, std::string prefix, base::core::SleepFunc sleep,
                         std::chrono::milliseconds list_time) {
  return std::make_unique<CloudBucket>(std::move(store), std::move(prefix), std::move(sleep), list_time);
}

}  // namespace traskel::model::backup::repository
