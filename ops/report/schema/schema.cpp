/*
 * Turns what a collector gathers into file entries whose content is read through a common body
 * interface, and converts those entries to and from JSON. The adding operations end in
 * AddReaderWithMultipleSources, which appends to Files, so entries keep the order of the calls. A
 * failed open, read or compression leaves an entry with a null body and the error's text, and the
 * collector goes on. JSON carries the path, sources and error text only; decoding leaves a Body as
 * it was.
 */
#include "ops/report/schema/schema.h"

#include <fcntl.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "ops/report/schema/targz.h"

namespace traskel::ops::report::schema {

namespace {

// Holds the whole content and a read position. Seek may put the position past the end, where Read
// then reports the end of the data.
class BytesBody final : public ReadSeekerAt {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    auto n = ReadAt(buffer, size, pos_);
    // The position moves by the bytes delivered, which may be fewer than asked for, and stays put
    // on an error.
    if (n.ok()) pos_ += static_cast<int64_t>(*n);
    return n;
  }
  base::core::Result<size_t> ReadAt(char* buffer, size_t size, int64_t offset) override {
    // Checked before the cast to size_t below, which would turn a negative offset into a huge one
    // and report it as the end of the data.
    if (offset < 0) return base::core::MakeError("bytes.Reader.ReadAt: negative offset");
    // Zero bytes mean the end, not an error. Returning here also keeps the subtraction below from
    // wrapping.
    if (static_cast<size_t>(offset) >= bytes_.size()) return size_t{0};
    // With 10 bytes held, asking for 4 at offset 8 gives 2.
    size_t n = std::min(size, bytes_.size() - static_cast<size_t>(offset));
    bytes_.copy(buffer, n, static_cast<size_t>(offset));
    return n;
  }
  base::core::Result<int64_t> Seek(int64_t offset, int whence) override {
    // An unknown whence also takes the size as its base here, but is refused before the base is
    // used.
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : static_cast<int64_t>(bytes_.size());
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
      return base::core::MakeError("bytes.Reader.Seek: invalid whence");
    }
    // A refused seek leaves the position unchanged. With 10 bytes held, Seek(-3, SEEK_END) moves
    // to 7.
    if (base + offset < 0) return base::core::MakeError("bytes.Reader.Seek: negative position");
    pos_ = base + offset;
    return pos_;
  }

 private:
  std::string bytes_;
  int64_t pos_ = 0;
};

// A null file_ is the closed state, so each operation tests it before touching the file.
class FileBody final : public ReadSeekerAt {
 public:
  explicit FileBody(base::fs::FilePtr file) : file_(std::move(file)) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    if (!file_) return Closed("read");
    return file_->Read(buffer, size);
  }
  base::core::Result<size_t> ReadAt(char* buffer, size_t size, int64_t offset) override {
    if (!file_) return Closed("read");
    // The file has one position, so reading elsewhere means saving it, moving, reading and moving
    // back. Calls on one body must therefore not overlap.
    auto here = file_->Seek(0, SEEK_CUR);
    if (!here.ok()) return here.error();
    auto moved = file_->Seek(offset, SEEK_SET);
    if (!moved.ok()) return moved.error();
    size_t total = 0;
    // One Read may return less than asked for, so the loop goes on until the buffer is full or the
    // file ends; total may then be below size.
    while (total < size) {
      auto n = file_->Read(buffer + total, size - total);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      total += *n;
    }
    auto back = file_->Seek(*here, SEEK_SET);
    if (!back.ok()) return back.error();
    return total;
  }
  base::core::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (!file_) return Closed("seek");
    return file_->Seek(offset, whence);
  }
  base::core::Error Close() override {
    if (!file_) return {};
    base::core::Error err = file_->Close();
    // The handle is dropped even if closing failed, so a second Close returns no error and later
    // reads and seeks report a closed file.
    file_.reset();
    return err;
  }

 private:
  base::core::Error Closed(const char* op) { return base::fs::MakePathError(op, "", base::fs::ErrClosed); }
  base::fs::FilePtr file_;
};

}  // namespace

Body NewBytesBody(std::string bytes) { return std::make_shared<BytesBody>(std::move(bytes)); }
Body NewFileBody(base::fs::FilePtr file) { return std::make_shared<FileBody>(std::move(file)); }

base::core::Json ToJson(const FileInfo& info) {
  base::core::Json json = base::core::Json::object();
  json["path"] = info.Path;
  // A list with one empty text is not empty and is written as [""].
  if (!info.SourcePaths.empty()) json["sourcePaths"] = info.SourcePaths;
  if (!info.Err.empty()) json["err"] = info.Err;
  return json;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, FileInfo* info) {
  if (!json.is_object()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type schema.FileInfo", json.type_name());
  }
  // Shared by both text fields. A missing or null key keeps what *out already holds; another type
  // is an error that names the field.
  auto text = [&](const char* key, std::string* out) -> base::core::Error {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return base::core::Errorf("json: cannot unmarshal {} into Go struct field FileInfo.{} of type string",
                                it->type_name(), key);
    }
    *out = it->get<std::string>();
    return {};
  };
  if (base::core::Error err = text("path", &info->Path)) return err;
  if (base::core::Error err = text("err", &info->Err)) return err;
  auto sources = json.find("sourcePaths");
  if (sources != json.end() && !sources->is_null()) {
    if (!sources->is_array()) {
      return base::core::Errorf("json: cannot unmarshal {} into Go struct field FileInfo.sourcePaths of type []string",
                                sources->type_name());
    }
    // Decoded sources replace the old ones rather than adding to them. A missing or null key skips
    // this and keeps the old list.
    info->SourcePaths.clear();
    for (const auto& item : *sources) {
      if (!item.is_string()) {
        return base::core::Errorf("json: cannot unmarshal {} into Go struct field FileInfo.sourcePaths of type string",
                                  item.type_name());
      }
      info->SourcePaths.push_back(item.get<std::string>());
    }
  }
  return {};
}

base::core::Json ToJson(const std::vector<FileInfo>& files) {
  base::core::Json json = base::core::Json::array();
  for (const FileInfo& info : files) json.push_back(ToJson(info));
  return json;
}

base::core::Error UnmarshalJSON(const base::core::Json& json, std::vector<FileInfo>* files) {
  // A null decodes as an empty list, while an object or a text is refused below.
  if (json.is_null()) {
    files->clear();
    return {};
  }
  if (!json.is_array()) {
    return base::core::Errorf("json: cannot unmarshal {} into Go value of type []schema.FileInfo", json.type_name());
  }
  // Decoding goes into a separate list, so an error in one element leaves *files untouched.
  std::vector<FileInfo> out(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (base::core::Error err = UnmarshalJSON(json[i], &out[i])) return err;
  }
  *files = std::move(out);
  return {};
}

void CollectorOutput::AddReaderWithMultipleSources(std::vector<std::string> sources, std::string path, Body body,
                                                   const base::core::Error& err) {
  // Only the text of the error is kept. No error gives an empty Err, which ToJson leaves out.
  Files.push_back({std::move(path), std::move(sources), err ? err.Message() : "", std::move(body)});
}

void CollectorOutput::AddReaderWithSource(std::string source, std::string path, Body body,
                                          const base::core::Error& err) {
  AddReaderWithMultipleSources({std::move(source)}, std::move(path), std::move(body), err);
}

void CollectorOutput::AddReader(std::string path, Body body, const base::core::Error& err) {
  AddReaderWithMultipleSources({""}, std::move(path), std::move(body), err);
}

void CollectorOutput::AddFile(base::fs::Fs& fs, const std::string& source, std::string path) {
  // The entry's body owns the open file, so each added file stays open until its body is closed or
  // released.
  auto file = fs.Open(source);
  if (!file.ok()) {
    AddReaderWithSource(source, std::move(path), nullptr, file.error());
    return;
  }
  AddReaderWithSource(source, std::move(path), NewFileBody(std::move(*file)), {});
}

void CollectorOutput::AddFileReadOnce(base::fs::Fs& fs, const std::string& source, std::string path) {
  // The content is fixed at this call; later changes to the file don't reach the entry.
  auto bytes = base::fs::ReadFileAtMost(fs, source, kMaxFileReadOnceBytes);
  if (!bytes.ok()) {
    AddReaderWithSource(source, std::move(path), nullptr, bytes.error());
    return;
  }
  AddReaderWithSource(source, std::move(path), NewBytesBody(std::move(*bytes)), {});
}

void CollectorOutput::AddCompressedDataWithMultipleSources(std::vector<std::string> sources, std::string path,
                                                           const std::string& data, const base::core::Error& err) {
  // An error from the caller wins: the data is ignored and the entry keeps its plain path.
  if (err) {
    AddReaderWithMultipleSources(std::move(sources), std::move(path), nullptr, err);
    return;
  }
  // The name inside the archive is the path without the suffix: "dir/x.txt" lies inside
  // "dir/x.txt.tar.gz".
  auto compressed = CompressDataWithTarGz(path, data);
  if (!compressed.ok()) {
    AddReaderWithMultipleSources(std::move(sources), std::move(path), nullptr, compressed.error());
    return;
  }
  AddReaderWithMultipleSources(std::move(sources), path + ".tar.gz",
                               NewBytesBody(std::move(*compressed)), {});
}

void CollectorOutput::AddCompressedDataWithSource(std::string source, const std::string& path, const std::string& data,
                                                  const base::core::Error& err) {
  AddCompressedDataWithMultipleSources({std::move(source)}, path, data, err);
}

base::core::Error CollectorOutput::AddAllFilesRecursive(base::fs::Fs& fs, const std::string& source,
                                                        const std::string& destination) {
  // Root and visited paths are compared in cleaned form, so a trailing slash in source makes no
  // difference.
  std::string root = base::fs::Clean(source);
  return base::fs::Walk(
      fs, source,
      [&](const std::string& path, const base::core::Result<base::fs::FileInfo>& info) -> base::core::Error {
        if (!info.ok()) return info.error();
        // Directories add no entry, so an empty one leaves no trace in the output.
        if (info->IsDir()) return {};
        std::string clean = base::fs::Clean(path);
        // The path below root. For root "/a/b", "/a/b/c" gives "c", while "/a/bc" is refused
        // because no slash follows the prefix. Root "/" already ends in its slash, so only one
        // character is dropped and "/etc/x" gives "etc/x".
        std::string rel;
        if (clean == root) {
          rel = ".";
        } else if (root == ".") {
          rel = clean;
        } else if (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 &&
                   (root == "/" || clean[root.size()] == '/')) {
          rel = clean.substr(root == "/" ? 1 : root.size() + 1);
        } else {
          return base::core::Errorf("Rel: can't make {} relative to {}", path, source);
        }
        AddFile(fs, path, base::fs::Join(destination, rel));
        return {};
      });
}

base::core::Result<std::string> CompressDataWithTarGz(const std::string& path, const std::string& data) {
  base::core::StringWriter buffer;
  {
    // The inner scope ends the writer's life before the buffer's content is taken.
    TarGzWriter tar(buffer);
    if (base::core::Error err =
            tar.WriteHeader(path, 0644, static_cast<int64_t>(data.size()), std::chrono::system_clock::now())) {
      return err;
    }
    if (base::core::Error err = tar.Write(data)) return err;
    // Closed explicitly so that a failure to finish the archive is returned instead of a partial
    // one.
    if (base::core::Error err = tar.Close()) return err;
  }
  return buffer.str();
}

}  // namespace traskel::ops::report::schema
