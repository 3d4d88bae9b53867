/*
 * Turns collector results into a gzip-compressed tar and converts its index to and from JSON.
 * WriteCollector sends the error text, data, file list and bodies through WriteFile, which
 * measures each body first because a tar header states the size ahead of the content. Two kinds of
 * failure stay apart throughout: a BodyError concerns a single entry, while other errors end the
 * work. With an index present, WriteCollector fills it as it goes, so Close has to come last.
 * PackReport shares the copying step but takes its entries from an existing directory.
 */
#include "ops/report/driver/writer.h"

#include <fcntl.h>

#include <fmt/core.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"
#include "base/io/output/marshal.h"

namespace traskel::ops::report::driver {

namespace {

// Bounds the memory used per entry, whatever the size of the body.
constexpr size_t kCopyBuffer = 256 * 1024;

// A missing or null key gives the clock's epoch, not an error; a string must parse as RFC 3339.
base::core::Result<std::chrono::system_clock::time_point> ReadTime(const base::core::Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::chrono::system_clock::time_point{};
  if (!it->is_string()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go struct field .{} of type time.Time", it->type_name(),
                              key);
  }
  return base::core::ParseRFC3339(it->get<std::string>());
}

// A missing or null key leaves `*out` as it was, so defaults set by the caller survive.
base::core::Error ReadText(const base::core::Json& json, const char* key, std::string* out) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go struct field .{} of type string", it->type_name(),
                              key);
  }
  *out = it->get<std::string>();
  return {};
}

// Copies exactly `size` bytes of `body` into the current entry. A short or
// failing body is padded with zero bytes; its problem comes back as
// `body_err`, a failure of the archive as the result.
base::core::Error CopyExactly(schema::TarGzWriter& tar, const std::string& entry, base::core::Reader& body,
                              int64_t size, base::core::Error* body_err) {
  std::vector<char> buffer(kCopyBuffer);
  int64_t copied = 0;
  while (copied < size) {
    // Never asks for more than the header promised. A size of 600000 is read in requests of
    // 262144, 262144 and 75712 bytes if each is filled.
    size_t want = static_cast<size_t>(std::min<int64_t>(size - copied, buffer.size()));
    auto n = body.Read(buffer.data(), want);
    // A read of zero bytes before the end counts as a short body; going on would loop without
    // progress.
    if (!n.ok() || *n == 0) {
      *body_err =
          n.ok() ? base::core::Make<BodyError>(entry, fmt::format("its body ended after {} of {} bytes", copied, size))
                 : base::core::Make<BodyError>(entry, "failed to read its body", n.error());
      // The buffer may still hold bytes of earlier reads, which must not end up in the padding.
      std::fill(buffer.begin(), buffer.end(), '\0');
      while (copied < size) {
        size_t pad = static_cast<size_t>(std::min<int64_t>(size - copied, buffer.size()));
        if (base::core::Error err = tar.Write(std::string_view(buffer.data(), pad))) return err;
        copied += static_cast<int64_t>(pad);
      }
      // Success here means the archive is intact; the caller has to look at `body_err` as well.
      return {};
    }
    // Writes what was actually read, so a reader that returns less than asked is simply read
    // again.
    if (base::core::Error err = tar.Write(std::string_view(buffer.data(), *n))) return err;
    copied += static_cast<int64_t>(*n);
  }
  return {};
}

}  // namespace

std::string BodyError::Message() const {
  std::string text = fmt::format("entry {} of the report is incomplete: {}", entry_, reason_);
  if (Cause()) text += ": " + Cause().Message();
  return text;
}

bool IsContainedPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return false;
  // Cleaning resolves inner dots before the test: "a/../b" becomes "b" and passes, "a/../../b"
  // becomes "../b" and fails. A name such as "..data" passes, since the prefix compared includes
  // the slash.
  std::string clean = base::fs::Clean(path);
  return clean != "." && clean != ".." && clean.rfind("../", 0) != 0;
}

base::core::Json ToJson(const ReportIndexHost& host) {
  base::core::Json json = base::core::Json::object();
  json["collectors"] = host.Collectors.MarshalJSON();
  json["generatedBy"] = host.GeneratedBy;
  json["timestamp"] = base::core::FormatRFC3339NanoLocal(host.Timestamp);
  json["directory"] = host.Directory;
  return json;
}

base::core::Json ToJson(const ReportIndex& index) {
  base::core::Json hosts = base::core::Json::object();
  for (const auto& [name, host] : index.Hosts) hosts[name] = ToJson(host);
  base::core::Json json = base::core::Json::object();
  json["hosts"] = hosts;
  json["generatedBy"] = index.GeneratedBy;
  json["timestamp"] = base::core::FormatRFC3339NanoLocal(index.Timestamp);
  json["traskelVersion"] = index.TraskelVersion;
  return json;
}

// Unlike an index, a host entry may not be null: it is reported as a wrong type.
base::core::Error UnmarshalJSON(const base::core::Json& json, ReportIndexHost* host) {
  if (!json.is_object()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type driver.ReportIndexHost",
                              json.type_name());
  }
  // A present key goes to the set's own parser even when null, whereas the text fields skip null
  // here.
  if (auto it = json.find("collectors"); it != json.end()) {
    if (base::core::Error err = host->Collectors.UnmarshalJSON(*it)) return err;
  }
  if (base::core::Error err = ReadText(json, "generatedBy", &host->GeneratedBy)) return err;
  if (base::core::Error err = ReadText(json, "directory", &host->Directory)) return err;
  auto ts = ReadTime(json, "timestamp");
  if (!ts.ok()) return ts.error();
  host->Timestamp = *ts;
  return {};
}

base::core::Error UnmarshalJSON(const base::core::Json& json, ReportIndex* index) {
  // Close writes null for a writer without an index, so null is accepted and leaves `*index`
  // untouched.
  if (json.is_null()) return {};
  if (!json.is_object()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type driver.ReportIndex", json.type_name());
  }
  if (auto it = json.find("hosts"); it != json.end() && !it->is_null()) {
    if (!it->is_object()) {
      return base::core::Errorf(
          "json: cannot unmarshal {} into Go struct field ReportIndex.hosts of type "
          "map[string]*driver.ReportIndexHost",
          it->type_name());
    }
    for (const auto& [name, entry] : it->items()) {
      // Filled apart and stored only when complete, so a host that fails to parse is not added;
      // hosts read before it remain in the index.
      ReportIndexHost host;
      if (base::core::Error err = UnmarshalJSON(entry, &host)) return err;
      index->Hosts[name] = std::move(host);
    }
  }
  if (base::core::Error err = ReadText(json, "generatedBy", &index->GeneratedBy)) return err;
  if (base::core::Error err = ReadText(json, "traskelVersion", &index->TraskelVersion)) return err;
  auto ts = ReadTime(json, "timestamp");
  if (!ts.ok()) return ts.error();
  // Assigned even when the key is absent, which resets an earlier timestamp to the epoch.
  index->Timestamp = *ts;
  return {};
}

ReportWriter::ReportWriter(base::core::Writer& out, std::string name, std::string generated_by,
                           std::chrono::system_clock::time_point timestamp, std::string version)
    : tar_(out), name_(std::move(name)), idx_(std::make_unique<ReportIndex>()) {
  idx_->GeneratedBy = std::move(generated_by);
  idx_->Timestamp = timestamp;
  idx_->TraskelVersion = std::move(version);
}

// Leaving idx_ null is what marks this kind of writer; WriteCollector and Close test for it.
ReportWriter::ReportWriter(base::core::Writer& out, std::string name) : tar_(out), name_(std::move(name)) {}

base::core::Error ReportWriter::WriteFile(const std::string& path, const schema::Body& body) {
  // Closes the body on every way out, including the early returns, so callers must not use it
  // after WriteFile.
  struct Closer {
    const schema::Body& body;
    ~Closer() { body->Close().Ignore(); }
  } closer{body};
  // The end offset is the size. Failures to measure or rewind come before the header is written,
  // so they leave no entry in the archive.
  auto end = body->Seek(0, SEEK_END);
  if (!end.ok()) return base::core::Make<BodyError>(path, "failed to measure its body", end.error());
  auto start = body->Seek(0, SEEK_SET);
  if (!start.ok()) return base::core::Make<BodyError>(path, "failed to rewind its body", start.error());
  if (base::core::Error err = tar_.WriteHeader(path, 0644, *end, std::chrono::system_clock::now())) {
    return err;
  }
  base::core::Error body_err;
  // An archive failure takes precedence over a body problem, since it makes the rest of the stream
  // unusable.
  if (base::core::Error err = CopyExactly(tar_, path, *body, *end, &body_err)) return err;
  return body_err;
}

base::core::Error ReportWriter::WriteJSON(const std::string& path, const base::core::Json& value) {
  auto bytes = base::io::output::MarshalJSON(value);
  if (!bytes.ok()) return bytes.error();
  return WriteFile(path, schema::NewBytesBody(std::move(*bytes)));
}

base::core::Error ReportWriter::WriteCollector(const std::string& host, const std::string& id,
                                               schema::CollectorOutput* output, const base::core::Error& collection_err,
                                               bool is_global) {
  std::string prefix;
  if (is_global) {
    prefix = name_ + "/" + kGlobalInfoDir + "/" + id;
  } else {
    if (idx_) {
      // The first collector of a host creates its entry with the index's author and time; later
      // ones only add their id.
      auto [entry, created] = idx_->Hosts.try_emplace(host);
      if (created) {
        entry->second.GeneratedBy = idx_->GeneratedBy;
        entry->second.Timestamp = idx_->Timestamp;
        entry->second.Directory = host;
      }
      entry->second.Collectors.Add(id);
    }
    prefix = name_ + "/" + host + "/" + id;
  }
  if (collection_err) {
    // Written whether or not there is output too: a collector that failed halfway can leave both
    // an error file and data.
    if (base::core::Error err = WriteFile(prefix + ".error", schema::NewBytesBody(collection_err.Message() + "\n"))) {
      return err;
    }
  }
  if (output == nullptr) return {};
  if (output->Data) {
    if (base::core::Error err = WriteJSON(prefix + ".json", *output->Data)) return err;
  }
  if (output->Files.empty()) return {};
  // An entry path that would leave the collector's directory gets no body.
  for (schema::FileInfo& file : output->Files) {
    // Refusal happens before the file list is written, so the list carries the reason: for "../x"
    // it has an `err` while no body follows.
    if (IsContainedPath(file.Path)) continue;
    file.Err = fmt::format("refused entry path {}: it leaves the collector's directory", base::core::Quote(file.Path));
    // WriteFile will not see this body, so it is closed here.
    if (file.Body) file.Body->Close().Ignore();
    file.Body = nullptr;
  }
  if (base::core::Error err = WriteJSON(prefix + ".files.json", schema::ToJson(output->Files))) {
    return err;
  }
  base::core::Error first_body_err;
  for (schema::FileInfo& file : output->Files) {
    if (!file.Body) continue;
    base::core::Error err = WriteFile(base::fs::Join(prefix, file.Path), file.Body);
    // WriteFile has closed the body; dropping the reference keeps it from being used again through
    // `output`.
    file.Body = nullptr;
    // The entry was padded or never begun, so the archive can still take the next file. Only the
    // first such problem is kept.
    if (err && err.As<BodyError>() != nullptr) {
      if (!first_body_err) first_body_err = err;
      continue;
    }
    if (err) return err;
  }
  return first_body_err;
}

base::core::Error ReportWriter::Close() {
  // Built only now, after the collectors have registered themselves; anything added later would be
  // absent from it.
  base::core::Json index = idx_ ? ToJson(*idx_) : base::core::Json(nullptr);
  if (base::core::Error err = WriteJSON(name_ + "/" + kIndexFile, index)) return err;
  return tar_.Close();
}

base::core::Error PackReport(base::fs::Fs& fs, const std::string& src_dir, base::core::Writer& out) {
  schema::TarGzWriter tar(out);
  // Names start with the directory's own name: for "/tmp/rep" the parent is "/tmp", and
  // "/tmp/rep/a" becomes "rep/a".
  std::string parent = base::fs::Dir(base::fs::Clean(src_dir));
  base::core::Error walk_err = base::fs::Walk(
      fs, src_dir,
      [&](const std::string& path, const base::core::Result<base::fs::FileInfo>& info) -> base::core::Error {
        if (!info.ok()) return info.error();
        // Only regular files are packed: links are never followed.
        if (!info->IsRegular()) return {};
        std::string clean = base::fs::Clean(path);
        std::string name;
        if (parent == ".") {
          // For a relative directory such as "rep" the parent is ".", which does not appear in the
          // cleaned paths, so nothing is cut off.
          name = clean;
        } else if (parent == "/") {
          // The root already ends in a slash, so only that one character is removed; the general
          // case would look for "//".
          name = clean.substr(1);
        } else if (clean.rfind(parent + "/", 0) == 0) {
          name = clean.substr(parent.size() + 1);
        } else {
          return base::core::Errorf("Rel: can't make {} relative to {}", path, parent);
        }
        auto file = fs.Open(path);
        if (!file.ok()) return file.error();
        // The size seen by the walk goes into the header, so a file that grows meanwhile is cut
        // there and one that shrinks is padded.
        auto size = static_cast<int64_t>(info->size);
        base::core::Error err = tar.WriteHeader(name, info->Perm(), size, info->mtime);
        base::core::Error body_err;
        if (!err) err = CopyExactly(tar, name, **file, size, &body_err);
        (*file)->Close().Ignore();
        // A short file is an error for the walk at once, whereas WriteCollector continues with its
        // other entries.
        return err ? err : body_err;
      });
  // The archive is ended even after a failed walk, but the walk's error is the one reported.
  base::core::Error close_err = tar.Close();
  return walk_err ? walk_err : close_err;
}

}  // namespace traskel::ops::report::driver
