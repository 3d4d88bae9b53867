#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "model/backup/repository/keys.h"
#include "model/backup/repository/repository.h"

namespace traskel::model::backup::repository {

namespace {

// A finding of the validation about the backup itself.
template <typename... Args>
base::core::Error Fault(fmt::format_string<Args...> f, Args&&... args) {
  return base::core::Make<BackupFaultError>(fmt::format(f, std::forward<Args>(args)...));
}

constexpr size_t kBlobRecord = 16;
constexpr size_t kBlobBlock = 100 * kBlobRecord;
// How many columnstore indices of a partition are asked about before the
// checksum; a longer series goes on by opening.
constexpr int64_t kColumnsAsked = 16;

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Feeds the whole stream into `crc`; the stream is closed.
base::core::Error FeedStream(ReadCloser& stream, uint32_t* crc) {
  std::string buffer(1 << 16, '\0');
  base::core::Error err;
  while (true) {
    base::core::Result<size_t> n = stream.Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    *crc = Crc32c(*crc, std::string_view(buffer.data(), *n));
  }
  stream.Close().Ignore();
  return err;
}

base::core::Error verifyExists(const base::core::ContextPtr& ctx, Bucket& bucket, const std::string& key,
                               const std::string& description) {
  base::core::Result<bool> exists = bucket.Exists(ctx, key);
  if (!exists.ok()) return exists.error();
  if (!*exists) return Fault("{} ({}) doesn't exist", description, key);
  return {};
}

}  // namespace

namespace {

uint32_t Crc32cByTable(uint32_t state, std::string_view data) {
  const auto& t = CrcTable();
  for (unsigned char c : data) state = t[(state ^ c) & 0xff] ^ (state >> 8);
  return state;
}

#if defined(__x86_64__)
// The processor's CRC32 instruction computes this very polynomial, 8 bytes
// at a time: the full checksum of a large backup costs a fraction of the
// time its bytes take to arrive.
__attribute__((target("sse4.2"))) uint32_t Crc32cByInstruction(uint32_t state, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  uint64_t wide = state;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    wide = __builtin_ia32_crc32di(wide, word);
  }
  state = static_cast<uint32_t>(wide);
  for (; n > 0; ++p, --n) state = __builtin_ia32_crc32qi(state, static_cast<unsigned char>(*p));
  return state;
}
#endif

}  // namespace

uint32_t Crc32c(uint32_t crc, std::string_view data) {
#if defined(__x86_64__)
  static const bool instruction = __builtin_cpu_supports("sse4.2");
  if (instruction) return ~Crc32cByInstruction(~crc, data);
#endif
  return ~Crc32cByTable(~crc, data);
}

std::string FormatCrc(uint32_t crc) { return fmt::format("{:08x}", crc); }

std::pair<uint64_t, uint64_t> decodeBlob(const char* record) {
  auto le = [](const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
  };
  return {le(record), le(record + 8)};
}

base::core::Error Repository::Validate(const base::core::ContextPtr& ctx, const ValidateOptions& options) {
  if (base::core::Error err = CheckRecordKeys(options.backup)) return Fault("{}", err.Message());
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) return opened.error();
  Bucket& bucket = **opened;
  BucketCloser closer{&bucket};
  const Backup& b = options.backup;
  const std::string protocol = backend_->Protocol();
  const std::string name = b.GetName();
  const std::string& db = b.DatabaseName;
  const std::string reference = getReferencePartitionKey(protocol, name, db);
  // The reference partition, then the rowstore snapshots in order: the first
  // absent one is the answer, and nothing after it is asked about.
  std::vector<std::string> required = {reference};
  for (int64_t p = 0; p < b.NumPartitions; ++p) required.push_back(getRowstoreSnapshotKey(protocol, name, db, p));
  base::core::Result<size_t> absent = bucket.FirstAbsent(ctx, required);
  if (!absent.ok()) return absent.error();
  if (*absent == 0) return Fault("reference partition ({}) doesn't exist", reference);
  if (*absent < required.size()) return Fault("rowstore snapshot ({}) doesn't exist", required[*absent]);
  if (!options.Full) return {};
  // Where each partition's columnstore series ends, from a bucket that
  // answers for all partitions with one question, so that no object is
  // opened only to find it absent (on a remote host each try is a command):
  // the first kColumnsAsked indices of each partition.
  std::vector<std::vector<std::string>> columnKeys(static_cast<size_t>(b.NumPartitions));
  for (int64_t p = 0; p < b.NumPartitions; ++p) {
    for (int64_t j = 0; j < kColumnsAsked; ++j) columnKeys[p].push_back(getColumnstoreKey(protocol, name, db, p, j));
  }
  std::optional<std::vector<size_t>> columnCounts;
  if (b.NumPartitions > 0) {
    base::core::Result<std::optional<std::vector<size_t>>> counted = bucket.FirstAbsentOfEachAtOnce(ctx, columnKeys);
    if (!counted.ok()) return counted.error();
    columnCounts = std::move(*counted);
  }
  // One object stream at a time: each holds one of a remote host's sessions
  // until it has been read to its end. The objects known to exist are read
  // in one pass in checksum order (a host's directory sends them all with
  // one command): the reference partition, then each partition's snapshot
  // and its columnstore objects up to the known end of the series.
  const size_t n = static_cast<size_t>(b.NumPartitions);
  uint32_t referenceCrc = 0;
  std::vector<uint32_t> snapshotCrc(n, 0), columnsCrc(n, 0);
  std::vector<bool> anyColumns(n, false);
  std::vector<std::string> keys = {reference};
  std::vector<uint32_t*> crcOf = {&referenceCrc};
  for (size_t p = 0; p < n; ++p) {
    keys.push_back(getRowstoreSnapshotKey(protocol, name, db, static_cast<int64_t>(p)));
    crcOf.push_back(&snapshotCrc[p]);
    const size_t known = columnCounts ? (*columnCounts)[p] : 0;
    for (size_t j = 0; j < known; ++j) {
      keys.push_back(getColumnstoreKey(protocol, name, db, static_cast<int64_t>(p), static_cast<int64_t>(j)));
      crcOf.push_back(&columnsCrc[p]);
    }
    anyColumns[p] = known > 0;
  }
  base::core::Error read = bucket.ReadEach(ctx, keys, [&](size_t i, std::string_view bytes) {
    *crcOf[i] = Crc32c(*crcOf[i], bytes);
    return base::core::Error();
  });
  if (read) return read;
  // A series whose end is not known goes on by opening: the first absent
  // index ends it. Past what was asked, or without an answer, opening
  // answers whether the object exists too.
  // The series is no longer than its level lists: a store that says every
  // key exists cannot keep this reading.
  std::optional<int64_t> longest;
  for (size_t p = 0; p < n; ++p) {
    const int64_t known = columnCounts ? static_cast<int64_t>((*columnCounts)[p]) : 0;
    if (columnCounts && known < kColumnsAsked) continue;
    if (!longest) {
      base::core::Result<std::vector<ListEntry>> listed =
          bucket.List(ctx, GetColumnstoreFolder(protocol, name, db) + "/");
      if (!listed.ok())
        return base::core::Wrapf(listed.error(), "cannot list the objects of backup {}", base::core::Quote(name));
      longest = static_cast<int64_t>(listed->size());
    }
    for (int64_t j = known; j < *longest; ++j) {
      base::core::Result<ReadCloserPtr> stream =
          bucket.Open(ctx, getColumnstoreKey(protocol, name, db, static_cast<int64_t>(p), j));
      if (!stream.ok() && stream.error().Is(kErrBlobNotFound)) break;
      if (!stream.ok()) return stream.error();
      if (base::core::Error err = FeedStream(**stream, &columnsCrc[p])) return err;
      anyColumns[p] = true;
    }
  }
  std::string checksum = FormatCrc(referenceCrc);
  for (size_t p = 0; p < n; ++p) {
    checksum += FormatCrc(snapshotCrc[p]);
    if (anyColumns[p]) checksum += FormatCrc(columnsCrc[p]);
  }
  if (checksum != b.Checksum) return Fault("checksums don't match");
  return {};
}

base::core::Error Repository::ProcessIncrementalBlobList(const base::core::ContextPtr& ctx, Bucket& bucket,
                                                         const std::string& listKey, const std::string& folder,
                                                         const ProcessBlob& processBlob) {
  // No further than a byte past the bound: a longer list is refused.
  base::core::Result<ReadCloserPtr> opened = bucket.OpenHead(ctx, listKey, kMaxBlobListBytes + 1);
  if (!opened.ok()) return opened.error();
  // The whole list is read first: a remote stream holds one of the host's
  // sessions, which the per-blob operations need.
  std::string list;
  std::string buffer(kBlobBlock, '\0');
  base::core::Error read_err;
  while (true) {
    base::core::Result<size_t> n = (*opened)->Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      read_err = n.error();
      break;
    }
    if (*n == 0) break;
    if (list.size() + *n > kMaxBlobListBytes) {
      // No backup writes such a list: what came is the store's, not the
      // backup's, and the blobs it would name were not checked.
      (*opened)->Close().Ignore();
      return base::core::Errorf("the blob list {} goes on past {} ({} blobs), more than any backup lists",
                                base::core::Quote(listKey), base::core::BoundText(kMaxBlobListBytes),
                                kMaxBlobListBytes / kBlobRecord);
    }
    list.append(buffer.data(), *n);
  }
  (*opened)->Close().Ignore();
  std::vector<std::string> keys;
  base::core::Error listed = ListedBlobs(list, read_err, listKey, folder, keys);
  for (const std::string& key : keys) {
    if (base::core::Error err = processBlob(ctx, bucket, key)) return err;
  }
  return listed;
}

base::core::Error ListedBlobs(std::string_view list, const base::core::Error& read_err, const std::string& listKey,
                              const std::string& folder, std::vector<std::string>& keys) {
  // With a read failure only the complete blocks before it count.
  size_t usable = read_err ? list.size() / kBlobBlock * kBlobBlock : list.size();
  for (size_t block = 0; block < usable; block += kBlobBlock) {
    size_t len = std::min(kBlobBlock, usable - block);
    if (len % kBlobRecord != 0) return Fault("malformed blob list ({})", listKey);
    for (size_t r = block; r < block + len; r += kBlobRecord) {
      auto [term, lsn] = decodeBlob(list.data() + r);
      keys.push_back(JoinKey({folder, "blobs", fmt::format("{}_{}", term, lsn)}));
    }
  }
  return read_err;
}

std::vector<Bucket::Head> ReadHeadsAhead(const base::core::ContextPtr& ctx, Bucket& bucket,
                                         const std::vector<std::string>& keys, size_t bytes) {
  std::vector<Bucket::Head> heads = bucket.ReadHeadEachAtOnce(ctx, keys, bytes);
  heads.resize(keys.size());
  for (Bucket::Head& head : heads) {
    if (head.known && head.bytes.size() >= bytes) head = {};
  }
  return heads;
}

std::vector<ListAhead> ReadBlobListsAhead(const base::core::ContextPtr& ctx, Bucket& bucket,
                                          const std::vector<std::string>& lists,
                                          const std::vector<std::string>& folders) {
  std::vector<ListAhead> ahead(lists.size());
  std::vector<Bucket::Head> heads = ReadHeadsAhead(ctx, bucket, lists, kHeadAhead);
  for (size_t i = 0; i < lists.size(); ++i) {
    const Bucket::Head& head = heads[i];
    if (!head.known) continue;
    ahead[i].known = true;
    ahead[i].exists = head.exists;
    if (head.exists) ahead[i].err = ListedBlobs(head.bytes, {}, lists[i], folders[i], ahead[i].blobs);
  }
  return ahead;
}

base::core::Error Repository::ValidateIncremental(const base::core::ContextPtr& ctx, const Backup& v) {
  if (base::core::Error err = CheckRecordKeys(v)) return Fault("{}", err.Message());
  base::core::Result<BucketPtr> opened = backend_->PrefixedBucket(ctx);
  if (!opened.ok()) return opened.error();
  Bucket& bucket = **opened;
  BucketCloser closer{&bucket};
  const std::string name = v.GetName();
  const std::string& db = v.DatabaseName;
  std::vector<std::string> parts = {db};
  for (int64_t p = 0; p < v.NumPartitions; ++p) parts.push_back(PartitionName(db, p));
  std::vector<std::string> folders, lists;
  // What is asked first: the ID files, then each part's snapshot.
  std::vector<std::vector<std::string>> required = {{getClusterIDKey(name, db, v.ClusterID)},
                                                    {getDatabaseIDKey(name, db, v.DatabaseID)}};
  for (const std::string& part : parts) {
    folders.push_back(getIncrementalPartitionPrefix(name, db, part));
    required.push_back({JoinKey({folders.back(), "snapshot" + v.IncrBackupID})});
    lists.push_back(JoinKey({folders.back(), "list" + v.IncrBackupID}));
  }
  // A bucket that answers for many objects at once (a host's directory) is
  // asked ahead, in a few questions: whether the required objects exist,
  // then, a window of partitions at a time, their blob lists and whether
  // their blobs exist. The checks then go in their order over those
  // answers, and ask alone where an answer is missing, so that the first
  // failure and its text are as without them.
  std::optional<std::vector<size_t>> present;
  if (base::core::Result<std::optional<std::vector<size_t>>> asked = bucket.FirstAbsentOfEachAtOnce(ctx, required);
      asked.ok() && *asked) {
    present = std::move(**asked);
  }
  // What is known ahead of the partitions from `window` on: the blob lists
  // of kObjectsAhead partitions, each as far as kHeadAhead, and whether
  // their blobs exist; those of the next are read once the checks reach
  // them.
  size_t window = 0;
  std::vector<ListAhead> ahead;
  std::vector<std::optional<size_t>> first_absent;
  auto read_ahead = [&](size_t from) {
    window = from;
    const size_t to = std::min(parts.size(), from + kObjectsAhead);
    ahead.assign(to - from, ListAhead{});
    first_absent.assign(to - from, std::nullopt);
    if (!present) return;
    ahead = ReadBlobListsAhead(ctx, bucket, std::vector<std::string>(lists.begin() + from, lists.begin() + to),
                               std::vector<std::string>(folders.begin() + from, folders.begin() + to));
    std::vector<std::vector<std::string>> blobs;
    std::vector<size_t> of;
    for (size_t i = 0; i < ahead.size(); ++i) {
      if (ahead[i].known && ahead[i].exists && !ahead[i].blobs.empty()) {
        blobs.push_back(std::move(ahead[i].blobs));
        of.push_back(i);
      }
    }
    if (blobs.empty()) return;
    base::core::Result<std::optional<std::vector<size_t>>> absent = bucket.FirstAbsentOfEachAtOnce(ctx, blobs);
    for (size_t j = 0; absent.ok() && *absent && j < of.size(); ++j) first_absent[of[j]] = (**absent)[j];
    // The keys go back to their lists, for the name of an absent one.
    for (size_t j = 0; j < of.size(); ++j) ahead[of[j]].blobs = std::move(blobs[j]);
  };
  auto required_exists = [&](size_t i, const std::string& description) {
    const std::string& key = required[i].front();
    if (!present) return verifyExists(ctx, bucket, key, description);
    if ((*present)[i] == 0) return Fault("{} ({}) doesn't exist", description, key);
    return base::core::Error();
  };
  if (base::core::Error err = required_exists(0, "cluster id file")) return err;
  if (base::core::Error err = required_exists(1, "database id file")) return err;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& folder = folders[i];
    if (base::core::Error err = required_exists(2 + i, "rowstore snapshot")) return err;
    if (i == window + ahead.size()) read_ahead(i);
    ListAhead& known = ahead[i - window];
    const std::string& list = lists[i];
    std::vector<std::string> blobs;
    base::core::Error read;
    if (known.known) {
      if (!known.exists) continue;
      blobs = std::move(known.blobs);
      read = known.err;
    } else {
      base::core::Result<bool> exists = bucket.Exists(ctx, list);
      if (!exists.ok()) return exists.error();
      if (!*exists) continue;
      // The blobs are asked about at once (a host's directory answers many
      // with one command), the first absent one named as Exists would name it.
      read = ProcessIncrementalBlobList(ctx, bucket, list, folder,
                                        [&blobs](const base::core::ContextPtr&, Bucket&, const std::string& key) {
                                          blobs.push_back(key);
                                          return base::core::Error();
                                        });
    }
    size_t absent = blobs.size();
    if (first_absent[i - window]) {
      absent = *first_absent[i - window];
    } else {
      base::core::Result<size_t> asked = bucket.FirstAbsent(ctx, blobs);
      if (!asked.ok()) return asked.error();
      absent = *asked;
    }
    if (absent < blobs.size()) return Fault("blob ({}) doesn't exist", blobs[absent]);
    if (read) return read;
  }
  return {};
}

}  // namespace traskel::model::backup::repository
