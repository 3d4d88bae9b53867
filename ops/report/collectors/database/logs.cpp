/*
 * Gathers audit, command and trace logs of database nodes into a report, cut to a size budget, and
 * later turns the report's entries back into logs keyed by node ID. When collecting, option text
 * becomes a byte budget and a compress flag, and each node's text is stored under a name built
 * from the node; the output's Data maps that name to the node ID. When reading, tar.gz entries are
 * unpacked first, then joined to that map by name. The join works only while an unpacked member
 * bears the name written to Data.
 */
#include "ops/report/collectors/database/logs.h"

#include "base/fs/libarchive.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/fs/log_tail.h"
#include "db/dravik/enum_names.h"
#include "db/dravikctl/client/client.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/collectors/helpers/readers.h"

namespace traskel::ops::report::collectors::database {

using database::Failed;

namespace {

base::core::Error BadSize(const std::string& text, std::string_view why) {
  return base::core::Errorf("invalid size {}: {}", base::core::Quote(text), why);
}

}  // namespace

// Turns text such as "10MB" into bytes: the digits give 10, the unit gives power 2, and 10 * 1024
// * 1024 is 10485760. Spaces are accepted between number and unit and at the end, but not in
// front, and a bare number counts bytes. A fraction is refused: "1.5GB" leaves ".5GB" as its unit.
base::core::Result<uint64_t> ParseLogSize(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return BadSize(text, "it must begin with a number");
  auto number = base::core::ParseUint(std::string_view(text).substr(0, i), 64);
  if (!number.ok()) return BadSize(text, "the number does not fit in 64 bits");
  size_t b = text.find_first_not_of(' ', i);
  size_t e = text.find_last_not_of(' ');
  // When only spaces follow the digits, or nothing does, b is npos and the unit is empty, which
  // the table takes as bytes.
  std::string unit = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  // Has to run before the unit is lowercased, since "Mb" and "MB" would then look the same. "10Mb"
  // is refused here, while "10mb" passes and means megabytes.
  if (unit.size() == 2 && unit[0] >= 'A' && unit[0] <= 'Z' && unit[1] == 'b' && unit[0] != 'B') {
    return BadSize(text, "a unit in bits");
  }
  // Maps a lowercase unit to the number of times the value is multiplied by 1024.
  static const std::map<std::string, int> kUnits = {
      {"", 0},         {"b", 0},           {"byte", 0},        {"k", 1},         {"kb", 1},
      {"kilo", 1},     {"kilobyte", 1},    {"kilobytes", 1},   {"m", 2},         {"mb", 2},
      {"mega", 2},     {"megabyte", 2},    {"megabytes", 2},   {"g", 3},         {"gb", 3},
      {"giga", 3},     {"gigabyte", 3},    {"gigabytes", 3},   {"t", 4},         {"tb", 4},
      {"tera", 4},     {"terabyte", 4},    {"terabytes", 4},   {"p", 5},         {"pb", 5},
      {"peta", 5},     {"petabyte", 5},    {"petabytes", 5},   {"e", 6},         {"eb", 6}};
  auto found = kUnits.find(db::dravik::LowerASCII(unit));
  if (found == kUnits.end()) return BadSize(text, "unknown unit " + base::core::Quote(unit));
  uint64_t value = *number;
  for (int k = 0; k < found->second; ++k) {
    // Tested before each multiplication, because unsigned overflow would wrap silently to a small
    // size. "15EB" passes; "16EB" would be 2^64 and stops at the sixth step.
    if (value > UINT64_MAX / 1024) return BadSize(text, "the size does not fit in 64 bits");
    value *= 1024;
  }
  return value;
}

// Moves to the next unit only above 1024, not at it: 1024 gives "1024 B", 1536 gives "1.5 KB" and
// 1048576 gives "1024.0 KB".
std::string PrintSize(uint64_t size) {
  if (size <= 1024) return fmt::format("{} B", size);
  static const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  int unit = 0;
  long double value = static_cast<long double>(size) / 1024;
  // The limit of 5 keeps the index inside kUnits, whose last entry is EB.
  while (unit < 5 && value > 1024) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", static_cast<double>(value), kUnits[unit]);
}

// Names the whole budget, even when the file cut short got only what newer files had left of it.
// The line itself is not counted against the budget.
std::string TruncationLine(uint64_t budget) {
  return fmt::format("...LOG TRUNCATED TO LAST {}...\n", PrintSize(budget));
}

// The comparison is strict, as std::stable_sort requires: files with equal times compare as
// equivalent and keep their listing order.
bool ModificationTimeDescending(const base::fs::FileInfo& a, const base::fs::FileInfo& b) { return a.mtime > b.mtime; }

// Fills the budget from the newest file backwards and puts each older text in front, so Bytes
// reads from oldest to newest while Sources runs from newest to oldest. With a budget of 100 and
// files of 60 (newest), 50 and 30 bytes, it takes all 60, then the last 40 of the second behind
// the truncation line, and never opens the third.
base::core::Result<CombinedLogs> CombineRecentLogs(base::fs::Fs& fs, const std::string& dir, uint64_t budget) {
  auto entries = fs.ReadDir(dir);
  if (!entries.ok()) return entries.error();
  std::vector<base::fs::FileInfo> files;
  for (auto& e : *entries) {
    if (e.IsRegular()) files.push_back(std::move(e));
  }
  std::stable_sort(files.begin(), files.end(), ModificationTimeDescending);
  CombinedLogs out;
  uint64_t gathered = 0;
  for (const auto& f : files) {
    std::string path = base::fs::Join(dir, f.name);
    if (f.size + gathered <= budget) {
      auto content = base::fs::ReadFileAtMost(fs, path, budget - gathered);
      if (content.ok()) {
        // Counts the bytes really read, not the listed size, as a live log may have changed since
        // the listing.
        gathered += content->size();
        out.Bytes.insert(0, *content);
        out.Sources.push_back(std::move(path));
        continue;
      }
      // A log that grew past the budget since it was listed gives its end,
      // as one that never fitted does.
      auto now = fs.Stat(path);
      // If the file is gone or would still fit, growth does not explain the failed read, so that
      // error ends the whole call and drops what was gathered.
      if (!now.ok() || now->size + gathered <= budget) return content.error();
    }
    auto tail = base::fs::ReadFromEnd(fs, path, static_cast<int64_t>(budget - gathered));
    if (!tail.ok()) return tail.error();
    out.Bytes.insert(0, *tail);
    // Inserted after the tail so that it ends up in front of it, at the very top of the combined
    // text.
    out.Bytes.insert(0, TruncationLine(budget));
    out.Sources.push_back(std::move(path));
    return out;
  }
  return out;
}

// A default-constructed Error means success here. ReadOptions parses with the same function, so a
// value accepted here is accepted there too.
base::core::Error ValidateTruthValue(const std::string& value) {
  auto parsed = base::core::ParseBool(value);
  return parsed.ok() ? base::core::Error() : parsed.error();
}

base::core::Error ValidateLogSize(const std::string& value) {
  auto parsed = ParseLogSize(value);
  return parsed.ok() ? base::core::Error() : parsed.error();
}

namespace {

struct LogOptions {
  uint64_t budget = 0;
  bool compress = false;
};

// An option that is absent falls back to 10MB or False. One that is present but empty does not: an
// empty size fails because it has no leading digit.
base::core::Result<LogOptions> ReadOptions(const schema::OptValues& opts, const std::string& size_name,
                                           const std::string& compress_name) {
  auto value = [&opts](const std::string& name, const char* fallback) {
    auto it = opts.find(name);
    return it == opts.end() ? std::string(fallback) : it->second;
  };
  auto budget = ParseLogSize(value(size_name, "10MB"));
  if (!budget.ok()) return budget.error();
  auto compress = base::core::ParseBool(value(compress_name, "False"));
  if (!compress.ok()) return compress.error();
  return LogOptions{*budget, *compress};
}

// The result is both the entry's name and its key in Data, so a change of format has to reach both
// uses together.
std::string NodeEntryName(const database::Node& node, const char* suffix) {
  return fmt::format("{}-{}-{}{}", database::RoleName(node.Role), node.Port, database::ShortID(node.DravikID), suffix);
}

// Adds an entry even when err is set, so a log that could not be read still shows up in the report
// with its reason.
void AddLog(schema::CollectorOutput& out, std::vector<std::string> sources, const std::string& name, std::string bytes,
            const base::core::Error& err, bool compress) {
  if (compress) {
    out.AddCompressedDataWithMultipleSources(std::move(sources), name, bytes, err);
  } else {
    out.AddReaderWithMultipleSources(std::move(sources), name, schema::NewBytesBody(std::move(bytes)), err);
  }
}

// Command and trace logs: one file in the node's trace log directory.
schema::CollectResult CollectTraceDirLog(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                         const schema::OptValues& opts, const std::string& size_name,
                                         const std::string& compress_name, const char* file_name,
                                         const char* entry_suffix) {
  // Options are parsed before the client is used, so a bad value fails the collector without
  // asking for the node list.
  auto options = ReadOptions(opts, size_name, compress_name);
  if (!options.ok()) return Failed(options.error());
  if (env.Ctl == nullptr || env.Fs == nullptr)
    return Failed(base::core::MakeError("no node-control client or filesystem"));
  auto nodes = env.Ctl->ListNodes(ctx);
  if (!nodes.ok()) return Failed(nodes.error());
  auto out = std::make_unique<schema::CollectorOutput>();
  base::core::Json data = base::core::Json::object();
  for (const auto& node : *nodes) {
    auto dir = env.Ctl->DescribeNode(
        ctx, {.DravikID = node.DravikID, .PropertyWrapper = {.Name = db::dravik::Property::Tracelogsdir}});
    // Failing to learn a node's directory ends the whole collection and discards the entries made
    // so far, unlike a failure to read the log itself.
    if (!dir.ok()) return Failed(dir.error());
    const std::string path = base::fs::Join(dir->Tracelogsdir, file_name);
    const std::string name = NodeEntryName(node, entry_suffix);
    // Marked exactly when the file holds more than the budget; the mark and
    // the text share one buffer, which the entry then keeps.
    auto tail =
        base::fs::ReadFromEnd(*env.Fs, path, static_cast<int64_t>(options->budget), TruncationLine(options->budget));
    std::string bytes;
    base::core::Error err;
    if (tail.ok()) {
      bytes = std::move(tail).value();
    } else {
      // An unreadable log leaves bytes empty and puts the error in this node's entry; the loop
      // goes on to the next node.
      err = tail.error();
    }
    AddLog(*out, {path}, name, std::move(bytes), err, options->compress);
    // Recorded on failure too, so the reader can tie an entry that holds only an error to its
    // node.
    data[name] = node.DravikID;
  }
  out->Data = std::move(data);
  return {std::move(out), {}};
}

}  // namespace

// Differs from the command and trace collectors in that a node's audit log may be spread over
// several files of a directory, which CombineRecentLogs joins under one budget per node.
schema::CollectResult CollectAuditLogs(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                       const schema::OptValues& opts) {
  auto options = ReadOptions(opts, "auditLogSize", "compressAuditLog");
  if (!options.ok()) return Failed(options.error());
  if (env.Ctl == nullptr || env.Fs == nullptr)
    return Failed(base::core::MakeError("no node-control client or filesystem"));
  auto nodes = env.Ctl->ListNodes(ctx);
  if (!nodes.ok()) return Failed(nodes.error());
  auto out = std::make_unique<schema::CollectorOutput>();
  base::core::Json data = base::core::Json::object();
  for (const auto& node : *nodes) {
    auto dir = env.Ctl->DescribeNode(
        ctx, {.DravikID = node.DravikID, .PropertyWrapper = {.Name = db::dravik::Property::Auditlogsdir}});
    if (!dir.ok()) return Failed(dir.error());
    const std::string name = NodeEntryName(node, "_audit.log");
    // A node without audit logs (logging off, the directory missing or
    // unreadable) is recorded in its own entry; the others are collected.
    auto logs = CombineRecentLogs(*env.Fs, dir->Auditlogsdir, options->budget);
    if (logs.ok()) {
      AddLog(*out, logs->Sources, name, std::move(logs->Bytes), {}, options->compress);
    } else {
      // No single file can be named when combining fails, so the directory stands as the source.
      AddLog(*out, {dir->Auditlogsdir}, name, "", logs.error(), options->compress);
    }
    data[name] = node.DravikID;
  }
  out->Data = std::move(data);
  return {std::move(out), {}};
}

schema::CollectResult CollectCommandLogs(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                         const schema::OptValues& opts) {
  return CollectTraceDirLog(ctx, env, opts, "commandLogSize", "compressCommandLog", "command.log", "_command.log");
}

schema::CollectResult CollectTraceLogs(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                       const schema::OptValues& opts) {
  return CollectTraceDirLog(ctx, env, opts, "tracelogSize", "compressTracelog", "dravik.log", "_dravik.log");
}

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { base::fs::Archive().read_free(a); }
};

// The packed entry handed to the decoder as it asks, never held whole.
struct PackedSource {
  schema::ReadSeekerAt* body;
  // Sized with parentheses because a braced count would be taken as one element of the vector.
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  base::core::Error err;
  int64_t consumed = 0;  // bytes of the entry handed to the decoder
};

// Read callback for libarchive: a positive count hands over a block, 0 means end of input and -1 a
// failure. The block points into src->buffer, which the next call overwrites.
la_ssize_t ReadPacked(struct archive* a, void* data, const void** block) {
  auto* src = static_cast<PackedSource*>(data);
  auto n = src->body->Read(src->buffer.data(), src->buffer.size());
  if (!n.ok()) {
    // Kept aside so that FirstMember can return the original error rather than libarchive's text
    // for it.
    src->err = n.error();
    // The message goes through "%s" so that a percent sign in it is not read as a format
    // directive.
    base::fs::Archive().set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *block = src->buffer.data();
  src->consumed += static_cast<int64_t>(*n);
  return static_cast<la_ssize_t>(*n);
}

// libarchive returns null when no error text is set, and a std::string must not be built from
// null.
std::string ArchiveText(archive* a, const char* fallback) {
  const char* text = base::fs::Archive().error_string(a);
  return text != nullptr ? text : fallback;
}

// The first member of the gzip-compressed tar in `packed`: its name and its bytes, in a file of their own that is
// removed at once, so that it lasts as long as its body and nothing stays
// behind a killed run. Reports travel between machines: the member is held
// to the report's unpack limits, its declared size and what it unpacks to
// against the packed bytes read so far, and the interrupt ends the unpack.
base::core::Result<std::pair<std::string, schema::Body>> FirstMember(const schema::Body& packed,
                                                                     const schema::UnpackLimits& limits) {
  if (const auto& lib = base::fs::LoadArchive(); !lib.ok()) return lib.error();
  if (!packed) return base::core::MakeError("gzip: invalid header");
  std::unique_ptr<archive, ArchiveCloser> a(base::fs::Archive().read_new());
  base::fs::Archive().read_support_filter_gzip(a.get());
  base::fs::Archive().read_support_format_tar(a.get());
  PackedSource src{packed.get()};
  // No open or close callback is given, as the body is already open and remains the caller's.
  if (base::fs::Archive().read_open(a.get(), &src, nullptr, &ReadPacked, nullptr) != ARCHIVE_OK) {
    if (src.err) return src.err;
    return base::core::Errorf("gzip: {}", ArchiveText(a.get(), "invalid header"));
  }
  // libarchive also opens input that no filter recognises, so an uncompressed tar gets this far
  // and is turned away here.
  if (base::fs::Archive().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return base::core::MakeError("gzip: invalid header");
  archive_entry* member = nullptr;
  // An archive without members returns ARCHIVE_EOF, which is not ARCHIVE_OK, so it ends here as an
  // error as well.
  if (base::fs::Archive().read_next_header(a.get(), &member) != ARCHIVE_OK) {
    if (src.err) return src.err;
    return base::core::Errorf("tar: {}", ArchiveText(a.get(), "no member"));
  }
  // Copied because the path belongs to the entry, which goes away with the archive, while the name
  // is returned.
  std::string name = base::fs::Archive().entry_pathname(member) ? base::fs::Archive().entry_pathname(member) : "";
  // Refuses an oversized member before a temporary file is made. A size equal to the limit passes.
  if (const int64_t size = base::fs::Archive().entry_size(member); size > limits.EntryBytes) {
    return base::core::Errorf("its member {} declares {} bytes, more than the {} an entry of a report may hold",
                              base::core::Quote(name), size, limits.EntryBytes);
  }
  auto os = base::fs::NewOsFs();
  auto file = base::fs::TempFile(*os, "", "plenk-report-log-*");
  if (!file.ok()) return base::core::Wrap(file.error(), "could not make a file for the unpacked log");
  os->Remove((*file)->Name()).Ignore();
  std::vector<char> buffer(256 * 1024);
  int64_t unpacked = 0;
  for (;;) {
    if (base::core::InterruptNoted()) return base::core::ErrInterrupted;
    la_ssize_t n = base::fs::Archive().read_data(a.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (src.err) return src.err;
      return base::core::Errorf("tar: {}", ArchiveText(a.get(), "read error"));
    }
    if (n == 0) break;
    unpacked += n;
    // The allowance grows as more packed bytes are read, up to EntryBytes. With EntryBytes 10000,
    // ArchiveRatio 10, ArchiveSlackBytes 100 and 50 bytes consumed, the bound is 600. It is
    // checked before the write, so the file never grows past it.
    const int64_t bound = std::min(limits.EntryBytes, src.consumed * limits.ArchiveRatio + limits.ArchiveSlackBytes);
    if (unpacked > bound) {
      return base::core::Errorf(
          "its member {} unpacks to more than {} bytes from the {} bytes of the entry read so far, more than "
          "compressed data holds; it was refused",
          base::core::Quote(name), bound, src.consumed);
    }
    if (base::core::Error err = (*file)->Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return base::core::Wrap(err, "could not keep the unpacked log");
    }
  }
  // Writing left the offset at the end of the file; the body has to start at the first byte.
  if (auto rewound = (*file)->Seek(0, SEEK_SET); !rewound.ok()) return rewound.error();
  return std::make_pair(std::move(name), schema::NewFileBody(std::move(*file)));
}

}  // namespace

// Returns one result per input, in the same order. An unpacked entry takes the name of its first
// member, not that of the archive, and further members are ignored. One failed unpack fails the
// whole call.
base::core::Result<std::vector<schema::FileInfo>> UncompressFileInfos(const std::vector<schema::FileInfo>& files,
                                                                      const schema::UnpackLimits& limits) {
  std::vector<schema::FileInfo> out;
  for (const auto& f : files) {
    // Entries that carry an error have nothing to unpack and pass through with it. The length test
    // comes before the compare because size() - 6 would wrap around on a shorter path.
    if (!f.Err.empty() || f.Path.size() < 6 || f.Path.compare(f.Path.size() - 6, 6, "tar.gz") != 0) {
      out.push_back({f.Path, {}, f.Err, f.Body});
      continue;
    }
    auto member = FirstMember(f.Body, limits);
    if (!member.ok()) return base::core::Wrapf(member.error(), "entry {}", f.Path);
    out.push_back({member->first, {}, "", std::move(member->second)});
  }
  return out;
}

// Returns the logs keyed by node ID. The callback fills ids from the Data object the collector
// stored, and each file is then matched to it by name.
base::core::Result<std::map<std::string, schema::FileInfo>> DravikLogsReader(schema::ReportReader& report,
                                                                             const schema::Collector& collector,
                                                                             const std::string& host) {
  std::map<std::string, std::string> ids;
  auto read = helpers::GetFilesAndUnmarshalCollectorOutput(
      report, host,
      [&ids](const base::core::Json& json) -> base::core::Error {
        if (!json.is_object()) return base::core::Errorf("expected an object of entry names, got {}", json.type_name());
        for (auto& [name, id] : json.items()) {
          if (!id.is_string()) return base::core::Errorf("entry {}: the node ID is no text", name);
          ids[name] = id.get<std::string>();
        }
        return {};
      },
      collector.ID);
  if (read.Err) return read.Err;
  // Has to come before the lookup: Data holds the plain log names, and a compressed entry gets its
  // member's name only by unpacking.
  auto files = UncompressFileInfos(read.Files);
  if (!files.ok()) return files.error();
  std::map<std::string, schema::FileInfo> by_node;
  for (auto& f : *files) {
    auto id = ids.find(f.Path);
    // A file whose name is not in Data goes under the empty key. Where two files share a key, the
    // later one replaces the earlier.
    by_node[id == ids.end() ? "" : id->second] = std::move(f);
  }
  return by_node;
}

}  // namespace traskel::ops::report::collectors::database
