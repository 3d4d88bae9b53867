#include "ops/report/schema/schema.h"

#include <fcntl.h>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "ops/report/schema/targz.h"

namespace report::schema {

namespace {

class BytesBody final : public ReadSeekerAt {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  util::Result<size_t> Read(char* buffer, size_t size) override {
    auto n = ReadAt(buffer, size, pos_);
    if (n.ok()) pos_ += static_cast<int64_t>(*n);
    return n;
  }
  util::Result<size_t> ReadAt(char* buffer, size_t size, int64_t offset) override {
    if (offset < 0) return util::MakeError("bytes.Reader.ReadAt: negative offset");
    if (static_cast<size_t>(offset) >= bytes_.size()) return size_t{0};
    size_t n = std::min(size, bytes_.size() - static_cast<size_t>(offset));
    bytes_.copy(buffer, n, static_cast<size_t>(offset));
    return n;
  }
  util::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : static_cast<int64_t>(bytes_.size());
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
      return util::MakeError("bytes.Reader.Seek: invalid whence");
    }
    if (base + offset < 0) return util::MakeError("bytes.Reader.Seek: negative position");
    pos_ = base + offset;
    return pos_;
  }

 private:
  std::string bytes_;
  int64_t pos_ = 0;
};

class FileBody final : public ReadSeekerAt {
 public:
  explicit FileBody(util::fs::FilePtr file) : file_(std::move(file)) {}
  util::Result<size_t> Read(char* buffer, size_t size) override {
    if (!file_) return Closed("read");
    return file_->Read(buffer, size);
  }
  util::Result<size_t> ReadAt(char* buffer, size_t size, int64_t offset) override {
    if (!file_) return Closed("read");
    auto here = file_->Seek(0, SEEK_CUR);
    if (!here.ok()) return here.error();
    auto moved = file_->Seek(offset, SEEK_SET);
    if (!moved.ok()) return moved.error();
    size_t total = 0;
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
  util::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (!file_) return Closed("seek");
    return file_->Seek(offset, whence);
  }
  util::Error Close() override {
    if (!file_) return {};
    util::Error err = file_->Close();
    file_.reset();
    return err;
  }

 private:
  util::Error Closed(const char* op) {
    return util::fs::MakePathError(op, "", util::fs::ErrClosed);
  }
  util::fs::FilePtr file_;
};

}  // namespace

Body NewBytesBody(std::string bytes) { return std::make_shared<BytesBody>(std::move(bytes)); }
Body NewFileBody(util::fs::FilePtr file) { return std::make_shared<FileBody>(std::move(file)); }

util::Json ToJson(const FileInfo& info) {
  util::Json json = util::Json::object();
  json["path"] = info.Path;
  if (!info.SourcePaths.empty()) json["sourcePaths"] = info.SourcePaths;
  if (!info.Err.empty()) json["err"] = info.Err;
  return json;
}

util::Error UnmarshalJSON(const util::Json& json, FileInfo* info) {
  if (!json.is_object()) {
    return util::Errorf("json: cannot unmarshal {} into Go value of type schema.FileInfo",
                        json.type_name());
  }
  auto text = [&](const char* key, std::string* out) -> util::Error {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return {};
    if (!it->is_string()) {
      return util::Errorf("json: cannot unmarshal {} into Go struct field FileInfo.{} of type string",
                          it->type_name(), key);
    }
    *out = it->get<std::string>();
    return {};
  };
  if (util::Error err = text("path", &info->Path)) return err;
  if (util::Error err = text("err", &info->Err)) return err;
  auto sources = json.find("sourcePaths");
  if (sources != json.end() && !sources->is_null()) {
    if (!sources->is_array()) {
      return util::Errorf(
          "json: cannot unmarshal {} into Go struct field FileInfo.sourcePaths of type []string",
          sources->type_name());
    }
    info->SourcePaths.clear();
    for (const auto& item : *sources) {
      if (!item.is_string()) {
        return util::Errorf(
            "json: cannot unmarshal {} into Go struct field FileInfo.sourcePaths of type string",
            item.type_name());
      }
      info->SourcePaths.push_back(item.get<std::string>());
    }
  }
  return {};
}

util::Json ToJson(const std::vector<FileInfo>& files) {
  util::Json json = util::Json::array();
  for (const FileInfo& info : files) json.push_back(ToJson(info));
  return json;
}

util::Error UnmarshalJSON(const util::Json& json, std::vector<FileInfo>* files) {
  if (json.is_null()) {
    files->clear();
    return {};
  }
  if (!json.is_array()) {
    return util::Errorf("json: cannot unmarshal {} into Go value of type []schema.FileInfo",
                        json.type_name());
  }
  std::vector<FileInfo> out(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (util::Error err = UnmarshalJSON(json[i], &out[i])) return err;
  }
  *files = std::move(out);
  return {};
}

void CollectorOutput::AddReaderWithMultipleSources(std::vector<std::string> sources,
                                                   std::string path, Body body,
                                                   const util::Error& err) {
  Files.push_back({std::move(path), std::move(sources), err ? err.Message() : "", std::move(body)});
}

void CollectorOutput::AddReaderWithSource(std::string source, std::string path, Body body,
                                          const util::Error& err) {
  AddReaderWithMultipleSources({std::move(source)}, std::move(path), std::move(body), err);
}

void CollectorOutput::AddReader(std::string path, Body body, const util::Error& err) {
  AddReaderWithMultipleSources({""}, std::move(path), std::move(body), err);
}

void CollectorOutput::AddFile(util::fs::Fs& fs, const std::string& source, std::string path) {
  auto file = fs.Open(source);
  if (!file.ok()) {
    AddReaderWithSource(source, std::move(path), nullptr, file.error());
    return;
  }
  AddReaderWithSource(source, std::move(path), NewFileBody(std::move(*file)), {});
}

void CollectorOutput::AddFileReadOnce(util::fs::Fs& fs, const std::string& source,
                                      std::string path) {
  auto bytes = util::fs::ReadFile(fs, source);
  if (!bytes.ok()) {
    AddReaderWithSource(source, std::move(path), nullptr, bytes.error());
    return;
  }
  AddReaderWithSource(source, std::move(path), NewBytesBody(std::move(*bytes)), {});
}

void CollectorOutput::AddCompressedDataWithMultipleSources(std::vector<std::string> sources,
                                                           std::string path,
                                                           const std::string& data,
                                                           const util::Error& err) {
  if (err) {
    AddReaderWithMultipleSources(std::move(sources), std::move(path), nullptr, err);
    return;
  }
  auto compressed = CompressDataWithTarGz(path, data);
  if (!compressed.ok()) {
    AddReaderWithMultipleSources(std::move(sources), std::move(path), nullptr, compressed.error());
    return;
  }
  AddReaderWithMultipleSources(std::move(sources), path + ".tar.gz",
                               NewBytesBody(std::move(*compressed)), {});
}

void CollectorOutput::AddCompressedDataWithSource(std::string source, const std::string& path,
                                                  const std::string& data,
                                                  const util::Error& err) {
  AddCompressedDataWithMultipleSources({std::move(source)}, path, data, err);
}

util::Error CollectorOutput::AddAllFilesRecursive(util::fs::Fs& fs, const std::string& source,
                                                  const std::string& destination) {
  std::string root = util::fs::Clean(source);
  return util::fs::Walk(fs, source, [&](const std::string& path,
                                        const util::Result<util::fs::FileInfo>& info) -> util::Error {
    if (!info.ok()) return info.error();
    if (info->IsDir()) return {};
    std::string clean = util::fs::Clean(path);
    std::string rel;
    if (clean == root) {
      rel = ".";
    } else if (root == ".") {
      rel = clean;
    } else if (clean.size() > root.size() && clean.compare(0, root.size(), root) == 0 &&
               (root == "/" || clean[root.size()] == '/')) {
      rel = clean.substr(root == "/" ? 1 : root.size() + 1);
    } else {
      return util::Errorf("Rel: can't make {} relative to {}", path, source);
    }
    AddFile(fs, path, util::fs::Join(destination, rel));
    return {};
  });
}

util::Result<std::string> CompressDataWithTarGz(const std::string& path, const std::string& data) {
  util::StringWriter buffer;
  {
    TarGzWriter tar(buffer);
    if (util::Error err =
            tar.WriteHeader(path, 0644, static_cast<int64_t>(data.size()),
                            std::chrono::system_clock::now())) {
      return err;
    }
    if (util::Error err = tar.Write(data)) return err;
    if (util::Error err = tar.Close()) return err;
  }
  return buffer.str();
}

}  // namespace report::schema
