#include "ops/report/driver/reader.h"

#include <fcntl.h>
#include "base/fs/libarchive.h"

#include <fmt/core.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/text/text_format.h"
#include "ops/report/schema/nodes.h"

namespace traskel::ops::report::driver {

namespace {

base::core::Result<bool> PathExists(base::fs::Fs& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (info.ok()) return true;
  if (base::fs::IsNotExist(info.error())) return false;
  return info.error();
}

std::string ShortID(const std::string& id) { return id.substr(0, std::min<size_t>(id.size(), 10)); }

std::vector<std::string> SplitName(const std::string& name) {
  std::string clean = base::fs::Clean(name);
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = clean.find('/', start);
    parts.push_back(clean.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

struct Source {
  base::fs::File* file;
  std::vector<char> buffer = std::vector<char>(256 * 1024);
  base::core::Error err;
  int64_t consumed = 0;  // bytes of the archive handed to the decoder
  int64_t unpacked = 0;  // bytes of entry content read out of it
};

la_ssize_t ReadCallback(struct archive* a, void* data, const void** block) {
  auto* src = static_cast<Source*>(data);
  auto n = src->file->Read(src->buffer.data(), src->buffer.size());
  if (!n.ok()) {
    src->err = n.error();
    base::fs::Archive().set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *block = src->buffer.data();
  src->consumed += static_cast<int64_t>(*n);
  return static_cast<la_ssize_t>(*n);
}

// The content of one archive entry. What all entries unpack to is held to
// what the archive read so far can hold (UnpackLimits), whatever the
// entries declare: a sparse entry's holes cost the archive nothing.
class EntryReader final : public base::core::Reader {
 public:
  EntryReader(struct archive* a, Source& src, const UnpackLimits& limits, std::string name, std::string path)
      : a_(a), src_(src), limits_(limits), name_(std::move(name)), path_(std::move(path)) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    la_ssize_t n = base::fs::Archive().read_data(a_, buffer, size);
    if (n < 0) {
      const char* text = base::fs::Archive().error_string(a_);
      return base::core::Errorf("failed to read the report: {}", text ? text : "unknown archive error");
    }
    src_.unpacked += n;
    const int64_t bound = src_.consumed * limits_.ArchiveRatio + limits_.ArchiveSlackBytes;
    if (src_.unpacked > bound) {
      return base::core::Errorf(
          "refused entry {} of the report {}: its entries unpack to more than {} bytes from the {} "
          "bytes of the archive read so far, more than compressed data holds",
          base::core::Quote(name_), path_, bound, src_.consumed);
    }
    return static_cast<size_t>(n);
  }

 private:
  struct archive* a_;
  Source& src_;
  const UnpackLimits& limits_;
  std::string name_, path_;
};

using EntryFn = std::function<base::core::Error(const std::string& name, int64_t size, base::core::Reader& content)>;

// Calls fn for every regular entry of a gzip-compressed tar, in order.
// Directories, links and devices are passed over. An archive past `limits`
// (entries of any type, one entry's declared size, the declared sizes
// together) is refused before the entry that goes past them, and one whose
// content outgrows the archive read so far is refused as it goes; the
// program's interrupt ends the walk.
base::core::Error WalkArchive(base::fs::Fs& fs, const std::string& path, const EntryFn& fn,
                              const UnpackLimits& limits) {
  if (const auto& lib = base::fs::LoadArchive(); !lib.ok()) return lib.error();
  auto file = fs.Open(path);
  if (!file.ok()) return file.error();
  // Only gzip data is a report: a plain tar or a zip is refused up front.
  char magic[2] = {0, 0};
  auto got = (*file)->Read(magic, 2);
  auto rewound = (*file)->Seek(0, SEEK_SET);
  if (!got.ok() || !rewound.ok() || *got < 2 || magic[0] != '\x1f' || magic[1] != '\x8b') {
    (*file)->Close().Ignore();
    if (!got.ok()) return got.error();
    if (!rewound.ok()) return rewound.error();
    return base::core::MakeError("gzip: invalid header");
  }
  Source src{file->get()};
  std::unique_ptr<struct archive, decltype(base::fs::Archive().read_free)> a(base::fs::Archive().read_new(),
                                                                             base::fs::Archive().read_free);
  base::fs::Archive().read_support_filter_gzip(a.get());
  base::fs::Archive().read_support_format_tar(a.get());
  auto fail = [&](const char* what) {
    if (src.err) return base::core::Wrap(src.err, what);
    const char* text = base::fs::Archive().error_string(a.get());
    return base::core::Errorf("{}: {}", what, text ? text : "unknown archive error");
  };
  base::core::Error result;
  if (base::fs::Archive().read_open(a.get(), &src, nullptr, &ReadCallback, nullptr) != ARCHIVE_OK) {
    result = fail("failed to read the report");
  } else if (base::fs::Archive().filter_count(a.get()) < 2 ||
             base::fs::Archive().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    result = base::core::MakeError("gzip: invalid header");
  } else {
    int64_t entries = 0;
    int64_t total = 0;
    for (;;) {
      if (base::core::InterruptNoted()) {
        result = base::core::ErrInterrupted;
        break;
      }
      struct archive_entry* entry = nullptr;
      int rc = base::fs::Archive().read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        result = fail("failed to read the report");
        break;
      }
      if (++entries > limits.Entries) {
        result = base::core::Errorf("refused the report {}: it holds more than {} entries, more than any report", path,
                                    limits.Entries);
        break;
      }
      if (base::fs::Archive().entry_filetype(entry) != AE_IFREG ||
          base::fs::Archive().entry_hardlink(entry) != nullptr) {
        continue;
      }
      const char* name = base::fs::Archive().entry_pathname(entry);
      const int64_t size = base::fs::Archive().entry_size(entry);
      if (size > limits.EntryBytes) {
        result = base::core::Errorf(
            "refused entry {} of the report {}: its {} bytes are more than the {} an entry of a "
            "report may hold",
            base::core::Quote(name ? name : ""), path, size, limits.EntryBytes);
        break;
      }
      total += std::max<int64_t>(size, 0);
      if (total > limits.TotalBytes) {
        result = base::core::Errorf("refused the report {}: its entries hold more than the {} bytes a report may hold",
                                    path, limits.TotalBytes);
        break;
      }
      EntryReader content(a.get(), src, limits, name ? name : "", path);
      if (base::core::Error err = fn(name ? name : "", size, content)) {
        result = err;
        break;
      }
    }
  }
  (*file)->Close().Ignore();
  return result;
}

// The target of an entry below `output_dir`, made of the entry's components
// from `skip` on; refused when it would not lie inside output_dir.
base::core::Result<std::string> Target(const std::string& entry, const std::vector<std::string>& parts, size_t skip,
                                       const std::string& output_dir) {
  std::string rel;
  for (size_t i = skip; i < parts.size(); ++i) {
    if (!rel.empty()) rel += "/";
    rel += parts[i];
  }
  rel = base::fs::Clean(rel);
  if (rel == "." || rel == ".." || rel.rfind("../", 0) == 0 || rel[0] == '/') {
    return base::core::Errorf("refused entry {} of the report: it lands outside {}", base::core::Quote(entry),
                              output_dir);
  }
  return base::fs::Join(output_dir, rel);
}

base::core::Error WriteEntry(base::fs::Fs& fs, const std::string& target, int64_t size, base::core::Reader& content) {
  if (base::core::Error err = fs.MkdirAll(base::fs::Dir(target), 0755)) return err;
  auto file = fs.OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!file.ok()) return file.error();
  std::vector<char> buffer(256 * 1024);
  int64_t copied = 0;
  base::core::Error result;
  while (copied < size) {
    if (base::core::InterruptNoted()) {
      result = base::core::ErrInterrupted;
      break;
    }
    auto n = content.Read(buffer.data(), static_cast<size_t>(std::min<int64_t>(size - copied, buffer.size())));
    if (!n.ok()) {
      result = n.error();
      break;
    }
    if (*n == 0) {
      result = base::core::Errorf("failed to read the report: {} ends after {} of {} bytes", target, copied, size);
      break;
    }
    if (base::core::Error err = (*file)->Write(std::string_view(buffer.data(), *n))) {
      result = err;
      break;
    }
    copied += static_cast<int64_t>(*n);
  }
  base::core::Error close_err = (*file)->Close();
  return result ? result : close_err;
}

base::core::Result<ReportIndex> DecodeIndex(base::core::Reader& content, int64_t size) {
  if (size > kMaxJSONBytes) {
    return base::core::Errorf("refused {} of the report: its {} bytes are more than the {} it may hold", kIndexFile,
                              size, kMaxJSONBytes);
  }
  auto text = base::core::ReadAll(content);
  if (!text.ok()) {
    return base::core::Wrapf(text.error(), "could not read {} from report", kIndexFile);
  }
  auto json = base::core::ParseJson(*text);
  ReportIndex idx;
  base::core::Error err = json.ok() ? UnmarshalJSON(*json, &idx) : json.error();
  if (err) return base::core::Wrap(err, "invalid index JSON");
  return idx;
}

}  // namespace

base::core::Error CheckReportFile(base::fs::Fs& fs, const std::string& dir, const std::string& path) {
  const std::string base = base::fs::Clean(dir);
  const std::string clean = base::fs::Clean(path);
  std::string rel;
  if (base == ".") {
    rel = clean;
  } else if (clean.size() > base.size() && clean.compare(0, base.size(), base) == 0 &&
             (clean[base.size()] == '/' || base == "/")) {
    rel = clean.substr(base == "/" ? 1 : base.size() + 1);
  }
  if (rel.empty() || rel == ".." || rel.rfind("../", 0) == 0 || rel[0] == '/') {
    return base::core::Errorf("refused {}: it is not inside the report {}", path, dir);
  }
  for (size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
    const std::string step = base::fs::Join(base, rel.substr(0, end));
    auto info = fs.Lstat(step);
    if (!info.ok()) return base::fs::IsNotExist(info.error()) ? base::core::Error() : info.error();
    if (info->IsSymlink()) {
      return base::core::Errorf("refused {}: {} is a symbolic link, and a report is read from its own files only", path,
                                step);
    }
    if (end == std::string::npos) {
      if (!info->IsRegular()) return base::core::Errorf("refused {}: it is not a regular file", path);
      return {};
    }
  }
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

base::core::Result<base::core::Json> ReadJSON(base::fs::Fs& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (info.ok() && info->size > static_cast<uint64_t>(kMaxJSONBytes)) {
    return base::core::Errorf("refused {}: its {} bytes are more than the {} a report's JSON file may hold", path,
                              info->size, kMaxJSONBytes);
  }
  auto text = base::fs::ReadFileAtMost(fs, path, static_cast<size_t>(kMaxJSONBytes));
  if (!text.ok()) return text.error();
  std::istringstream in(*text);
  base::core::Json json;
  try {
    in >> json;
  } catch (const nlohmann::json::exception& e) {
    return base::core::Errorf("failed to decode {}: {}", path, e.what());
  }
  return json;
}

NewReportReaderResult NewReportReader(base::fs::Fs& fs, const std::string& dir) {
  const std::string path = base::fs::Join(dir, kIndexFile);
  base::core::Error refused = CheckReportFile(fs, dir, path);
  auto json = refused ? base::core::Result<base::core::Json>(refused) : ReadJSON(fs, path);
  ReportIndex idx;
  base::core::Error err = json.ok() ? UnmarshalJSON(*json, &idx) : json.error();
  if (err) return {std::make_unique<ReportReader>(fs, dir, ReportIndex{}), err};
  return {std::make_unique<ReportReader>(fs, dir, std::move(idx)), {}};
}

std::vector<std::string> ReportReader::Hosts() {
  std::vector<std::string> hosts;
  for (const auto& [name, host] : idx_.Hosts) hosts.push_back(name);
  return hosts;
}

std::string ReportReader::NodeInfo(const std::string& node_id) {
  if (auto cached = node_info_cache_.find(node_id); cached != node_info_cache_.end()) {
    return cached->second;
  }
  node_info_cache_[node_id] = node_id;
  for (const auto& [host, entry] : idx_.Hosts) {
    auto collector = Collector(host, schema::kNodesCollectorID);
    if (!collector.ok()) continue;
    schema::NodesOutput nodes;
    if ((*collector)->UnmarshalInto(&nodes)) continue;
    for (const schema::Node& node : nodes) {
      if (!node.Err.empty() || !node.Props) continue;
      node_info_cache_[node.DravikID] =
          fmt::format("{}:{} ({})", host, node.Props->Port, ShortID(node.DravikID));
    }
  }
  return node_info_cache_[node_id];
}

base::core::Result<schema::CollectorReaderPtr> ReportReader::Collector(const std::string& host, const std::string& id) {
  auto entry = idx_.Hosts.find(host);
  if (entry == idx_.Hosts.end()) return base::core::Errorf("No host found named {}", host);
  if (!entry->second.Collectors.Has(id)) {
    return base::core::Errorf("No collector found with ID {} on host {}", id, host);
  }
  if (!IsPlainName(entry->second.Directory)) {
    return base::core::Errorf("invalid directory {} of host {} in the report index",
                              base::core::Quote(entry->second.Directory), host);
  }
  if (!IsPlainName(id)) return base::core::Errorf("invalid collector ID {}", base::core::Quote(id));
  std::string prefix = base::fs::Join(base::fs::Join(dir_, entry->second.Directory), id);
  auto failed = PathExists(fs_, prefix + ".error");
  if (!failed.ok()) return failed.error();
  if (*failed) {
    if (base::core::Error err = CheckReportFile(fs_, dir_, prefix + ".error")) return err;
    // A collector's error is a text: no more of it than of a JSON entry.
    auto text = base::fs::ReadFileAtMost(fs_, prefix + ".error", static_cast<size_t>(kMaxJSONBytes));
    if (!text.ok()) return text.error();
    return base::core::MakeError(std::string(base::text::TrimSpace(*text)));
  }
  return schema::CollectorReaderPtr(std::make_unique<CollectorReader>(this, prefix));
}

base::core::Result<bool> ReportReader::HasCollector(const std::string& host, const std::string& id) {
  auto entry = idx_.Hosts.find(host);
  if (entry == idx_.Hosts.end()) return base::core::Errorf("no host found named {}", host);
  return entry->second.Collectors.Has(id);
}

base::core::Error CollectorReader::Unmarshal(
    const std::function<base::core::Error(const base::core::Json&)>& destination) {
  std::string path = prefix_ + ".json";
  auto exists = PathExists(report_->Fs(), path);
  if (exists.ok() && !*exists) return base::core::Errorf("{} not found", path);
  if (base::core::Error err = CheckReportFile(report_->Fs(), report_->Dir(), path)) return err;
  auto json = ReadJSON(report_->Fs(), path);
  if (!json.ok()) return json.error();
  return destination(*json);
}

base::core::Result<bool> CollectorReader::HasFiles() {
  std::string path = prefix_ + ".files.json";
  auto exists = PathExists(report_->Fs(), path);
  if (!exists.ok()) return base::core::Wrapf(exists.error(), "failed to find {}", path);
  return *exists;
}

base::core::Result<std::vector<schema::FileInfo>> CollectorReader::Files() {
  std::string path = prefix_ + ".files.json";
  auto exists = HasFiles();
  if (!exists.ok()) return exists.error();
  if (!*exists) return base::core::Errorf("{} not found", path);
  if (base::core::Error err = CheckReportFile(report_->Fs(), report_->Dir(), path)) return err;
  auto json = ReadJSON(report_->Fs(), path);
  if (!json.ok()) return json.error();
  std::vector<schema::FileInfo> files;
  if (base::core::Error err = schema::UnmarshalJSON(*json, &files)) return err;
  for (schema::FileInfo& file : files) {
    if (!IsContainedPath(file.Path)) {
      file.Err =
          fmt::format("refused entry path {}: it leaves the collector's directory", base::core::Quote(file.Path));
      continue;
    }
    const std::string source = base::fs::Join(prefix_, file.Path);
    if (base::core::Error err = CheckReportFile(report_->Fs(), report_->Dir(), source)) {
      file.Err = err.Message();
      continue;
    }
    auto body = report_->Fs().Open(source);
    if (body.ok()) {
      file.Body = schema::NewFileBody(std::move(*body));
    } else if (file.Err.empty() || !base::fs::IsNotExist(body.error())) {
      file.Err = body.error().Message();
    }
  }
  return files;
}

base::core::Error UnpackReport(base::fs::Fs& fs, const std::string& archive, const std::string& output_dir,
                               const UnpackLimits& limits) {
  return WalkArchive(
      fs, archive,
      [&](const std::string& name, int64_t size, base::core::Reader& content) {
        std::vector<std::string> parts = SplitName(name);
        auto target = Target(name, parts, 1, output_dir);
        if (!target.ok()) return target.error();
        return WriteEntry(fs, *target, size, content);
      },
      limits);
}

base::core::Result<std::optional<ReportIndexHost>> UnpackDataFromReport(base::fs::Fs& fs, const std::string& archive,
                                                                        const std::string& hostname,
                                                                        const std::string& host_directory,
                                                                        const std::string& output_dir, bool is_global,
                                                                        const UnpackLimits& limits) {
  std::optional<ReportIndexHost> kept;
  base::core::Error err = WalkArchive(
      fs, archive,
      [&](const std::string& name, int64_t size, base::core::Reader& content) -> base::core::Error {
        std::vector<std::string> parts = SplitName(name);
        if (parts.size() < 2) return {};
        if (parts.size() == 2 && parts[1] == kIndexFile) {
          auto idx = DecodeIndex(content, size);
          if (!idx.ok()) return idx.error();
          if (is_global) return {};
          auto host = idx->Hosts.find(hostname);
          if (host == idx->Hosts.end()) return base::core::Errorf("host {} not found in report index", hostname);
          kept = host->second;
          return {};
        }
        // A global archive has nothing but the index directly below the report
        // name; anything else there would name the output directory itself.
        if (parts.size() < 3) return {};
        if (!is_global && parts[1] != host_directory) return {};
        auto target = Target(name, parts, 2, output_dir);
        if (!target.ok()) return target.error();
        return WriteEntry(fs, *target, size, content);
      },
      limits);
  if (err) return err;
  return kept;
}

base::core::Result<HostnameFromReport> GetHostnameFromReport(base::fs::Fs& fs, const std::string& archive) {
  HostnameFromReport found;
  base::core::Error err = WalkArchive(
      fs, archive,
      [&](const std::string& name, int64_t size, base::core::Reader& content) -> base::core::Error {
        std::vector<std::string> parts = SplitName(name);
        if (parts.size() != 2 || parts[1] != kIndexFile) return {};
        auto idx = DecodeIndex(content, size);
        if (!idx.ok()) return idx.error();
        if (idx->Hosts.size() != 1) return base::core::MakeError("wrong number of hosts in index");
        const auto& [host, entry] = *idx->Hosts.begin();
        if (!IsPlainName(host)) {
          return base::core::Errorf("invalid host name {} in the report index", base::core::Quote(host));
        }
        if (!IsPlainName(entry.Directory)) {
          return base::core::Errorf("invalid directory {} of host {} in the report index",
                                    base::core::Quote(entry.Directory), host);
        }
        found = {host, entry.Directory};
        return {};
      },
      UnpackLimits{});
  if (err) return err;
  return found;
}

}  // namespace traskel::ops::report::driver
