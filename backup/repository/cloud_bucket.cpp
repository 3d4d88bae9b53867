/*
 * Presents a blob store as a bucket whose keys are relative to a fixed prefix: the prefix is put
 * before each key on the way in and cut from listed keys on the way out. Listing joins the store's
 * pages into one ascending list. Opening downloads the whole object to a temporary file first, and
 * tries again while the store claims the object exists but cannot find it to read. Closing lets go
 * of the store, so no other call may follow it.
 */
#include <cstdio>
#include <set>
#include <thread>
#include <utility>

#include "backup/repository/blob_store.h"
#include "util/concurrency/timers.h"
#include "util/core/textcompat.h"

namespace backup::repository {

namespace {

// Each further attempt starts the download afresh; only an object that exists yet reads as not
// found uses them up.
constexpr int kOpenAttempts = 15;
constexpr std::chrono::milliseconds kFirstWait{1000};
constexpr std::chrono::milliseconds kMaxWait{60000};

// A downloaded object, read back from an anonymous temporary file: objects
// can be far larger than memory should hold.
class TempFileReader final : public ReadCloser {
 public:
  // Takes ownership of the file; closing it also removes it, as it comes from tmpfile.
  explicit TempFileReader(std::FILE* f) : f_(f) {}
  ~TempFileReader() override { Close().Ignore(); }
  // Zero without an error means the end. If a read fails after some bytes, those are returned
  // first and the error shows on the call that gets none.
  util::Result<size_t> Read(char* buffer, size_t size) override {
    if (f_ == nullptr) return util::MakeError("read of a closed object");
    size_t n = std::fread(buffer, 1, size, f_);
    if (n == 0 && std::ferror(f_)) return util::MakeError("cannot read the downloaded object");
    return n;
  }
  // May be called repeatedly: the null pointer stops a second fclose, which the destructor would
  // otherwise cause, and makes later reads fail.
  util::Error Close() override {
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
    return {};
  }

 private:
  std::FILE* f_;
};

// Borrows the file that a TempFileReader owns, so it must not outlive that reader.
class FileSink final : public util::Writer {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  util::Error Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
      return util::MakeError("cannot keep the downloaded object: the temporary file cannot be written");
    }
    return {};
  }

 private:
  std::FILE* f_;
};

class CloudBucket final : public Bucket {
 public:
  CloudBucket(BlobStorePtr store, std::string prefix, util::SleepFunc sleep)
      : store_(std::move(store)), prefix_(std::move(prefix)), sleep_(std::move(sleep)) {}

  util::Error Close() override {
    store_.reset();
    return {};
  }

  util::Error Delete(const util::ContextPtr& ctx, const std::string& key) override {
    return store_->Delete(ctx, prefix_ + key);
  }

  util::Result<bool> Exists(const util::ContextPtr& ctx, const std::string& key) override {
    return store_->Exists(ctx, prefix_ + key);
  }

  util::Result<std::vector<ListEntry>> List(const util::ContextPtr& ctx, const std::string& prefix) override {
    std::vector<ListEntry> entries;
    std::string marker;
    // A store that hands out a marker it gave before would list forever.
    std::set<std::string> markers;
    do {
      util::Result<BlobStore::Page> page = store_->ListPage(ctx, prefix_ + prefix, marker);
      if (!page.ok()) return page.error();
      // An empty marker ends the listing and is not recorded. For markers a, b, a the third insert
      // fails and the listing stops with an error.
      if (!page->Next.empty() && !markers.insert(page->Next).second) {
        return util::Errorf("listing {}: the store gave the continuation marker {} a second time, so the listing "
                            "would never end",
                            util::Quote(prefix_ + prefix), util::Quote(page->Next));
      }
      // Keeps the result strictly ascending: pages holding a, b/ and then b/, c give a, b/, c.
      for (ListEntry& entry : page->Entries) {
        if (entry.Key.compare(0, prefix_.size(), prefix_) != 0) continue;
        std::string key = entry.Key.substr(prefix_.size());
        // Listings go up in key order; a store that resumes from the last
        // object can send a level of the page before once more.
        if (!entries.empty() && key <= entries.back().Key) continue;
        entries.push_back({std::move(key), entry.IsDir});
      }
      marker = page->Next;
    } while (!marker.empty());
    return entries;
  }

  util::Result<ReadCloserPtr> Open(const util::ContextPtr& ctx, const std::string& key) override {
    util::Result<ReadCloserPtr> result = util::MakeError("not tried");
    util::Error stopped = util::RunWithRetry(
        ctx,
        [&] {
          // Every outcome ends the retries unless OpenOnce clears this.
          bool final = true;
          result = OpenOnce(ctx, key, &final);
          return final;
        },
        {kOpenAttempts, kFirstWait, kMaxWait}, sleep_);
    if (stopped) return stopped;
    return result;
  }

  util::Error Touch(const util::ContextPtr& ctx, const std::string& key) override {
    return store_->Write(ctx, prefix_ + key, "");
  }

 private:
  // One attempt; `final` false when the object is listed but not readable.
  util::Result<ReadCloserPtr> OpenOnce(const util::ContextPtr& ctx, const std::string& key, bool* final) {
    // A new file for each attempt, so bytes of a broken download never precede those of the next.
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return util::MakeError("cannot make a temporary file for a downloaded object");
    // From here the reader owns the file, and every early return closes it.
    auto reader = std::make_unique<TempFileReader>(f);
    FileSink sink(f);
    util::Error err = store_->Read(ctx, prefix_ + key, sink);
    if (!err) {
      // The position is at the end after writing, and C requires repositioning between writing and
      // reading a stream.
      std::rewind(f);
      return ReadCloserPtr(std::move(reader));
    }
    if (err.As<NotFoundError>() == nullptr) return err;
    util::Result<bool> exists = store_->Exists(ctx, prefix_ + key);
    // When the check itself fails, the caller gets the read's error and no retry.
    if (!exists.ok()) return err;
    if (!*exists) return kErrBlobNotFound;
    *final = false;
    return err;
  }

  BlobStorePtr store_;
  std::string prefix_;
  util::SleepFunc sleep_;
};

}  // namespace

// The prefix is joined to keys as it is, so it must bring its own trailing slash: "pfx" and "b1"
// would give "pfxb1".
BucketPtr NewCloudBucket(BlobStorePtr store, std::string prefix, util::SleepFunc sleep) {
  return std::make_unique<CloudBucket>(std::move(store), std::move(prefix), std::move(sleep));
}

}  // namespace backup::repository
