// Test helper: collector outputs written as one host's report archive and
// read back through the report reader, as checkers read them.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "ops/report/driver/reader.h"
#include "ops/report/driver/writer.h"
#include "ops/report/schema/schema.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::collectors::helpers {

inline constexpr const char* kHost = "h1";

class TestReport {
 public:
  TestReport() : fs_(base::fs::NewOsFs()) {
    file_ = *fs_->OpenFile(dir_ / "r.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    writer_ = std::make_unique<driver::ReportWriter>(*file_, "r", "test", std::chrono::system_clock::now(), "1");
  }
  // Adds one collector's result under kHost.
  void Add(const std::string& id, schema::CollectResult result) {
    writer_->WriteCollector(kHost, id, result.Output.get(), result.Err, false).Ignore();
  }
  void Add(const std::string& id, schema::CollectorOutput output) {
    writer_->WriteCollector(kHost, id, &output, {}, false).Ignore();
  }
  // Closes the archive and opens the reader over its unpacked directory.
  schema::ReportReader& Reader() {
    if (!reader_) {
      writer_->Close().Ignore();
      file_->Close().Ignore();
      driver::UnpackReport(*fs_, dir_ / "r.tar.gz", dir_ / "out").Ignore();
      reader_ = driver::NewReportReader(*fs_, dir_ / "out").Reader;
    }
    return *reader_;
  }
  base::fs::Fs& Fs() { return *fs_; }
  const tests::support::TempDir& Dir() const { return dir_; }
  // The bytes of every entry of the archive, data and files, one after
  // another (it is closed and unpacked first).
  std::string AllEntries() {
    Reader();
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "out")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

 private:
  tests::support::TempDir dir_;
  std::unique_ptr<base::fs::Fs> fs_;
  base::fs::FilePtr file_;
  std::unique_ptr<driver::ReportWriter> writer_;
  std::unique_ptr<driver::ReportReader> reader_;
};

// An entry's body as text: all of it, or what was read before a read error.
inline std::string Body(const schema::FileInfo& f) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f.Body->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// An output of one entry named `path` holding `body`.
inline schema::CollectorOutput OneEntry(const std::string& path, const std::string& body) {
  schema::CollectorOutput out;
  out.Files.push_back({path, {}, "", schema::NewBytesBody(body)});
  return out;
}

// A node of a simulated host in the test world's spec.
inline nlohmann::json SimNode(const std::string& key, int port, const std::string& join) {
  return {{"key", key}, {"port", port}, {"join", join}, {"group", 1}, {"version", "8.1.30"}};
}

}  // namespace traskel::ops::report::collectors::helpers
