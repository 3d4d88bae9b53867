// Test helper: a small report built in memory, host by host and collector by
// collector, in the layout of an unpacked report, read through the report
// reader as checks read it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/fs/fs.h"
#include "ops/report/driver/reader.h"
#include "ops/report/driver/writer.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::checkers::helpers {

struct Entry {
  std::string Path;
  std::string Body;
  std::string Err;  // an entry with an error has no body
};

class FakeReport {
 public:
  FakeReport() : fs_(base::fs::NewMemFs()) {}
  // The same layout on the operating system's filesystem under `dir`
  // (benchmarks over logs too large for memory).
  explicit FakeReport(std::string dir) : fs_(base::fs::NewOsFs()), root_(std::move(dir)) {}

  // Adds a host without collectors; hosts are also added by the calls below.
  FakeReport& Host(const std::string& host) {
    auto& entry = index_.Hosts[host];
    entry.Directory = host;
    return *this;
  }
  // The collector's data.
  FakeReport& Data(const std::string& host, const std::string& id, const base::core::Json& json) {
    Listed(host, id);
    Write(host + "/" + id + ".json", json.dump());
    return *this;
  }
  // The collector's file entries.
  FakeReport& Files(const std::string& host, const std::string& id, const std::vector<Entry>& entries) {
    Listed(host, id);
    base::core::Json list = base::core::Json::array();
    for (const auto& e : entries) {
      base::core::Json item = {{"path", e.Path}};
      if (!e.Err.empty()) {
        item["err"] = e.Err;
      } else {
        Write(host + "/" + id + "/" + e.Path, e.Body);
      }
      list.push_back(item);
    }
    Write(host + "/" + id + ".files.json", list.dump());
    return *this;
  }
  // One entry of a command collector: "<id>_stdout".
  FakeReport& Stdout(const std::string& host, const std::string& id, const std::string& out) {
    return Files(host, id, {{id + "_stdout", out, ""}});
  }
  // The collector ran on the host and stored nothing (the writer leaves no
  // data and no file list for an empty output).
  FakeReport& Empty(const std::string& host, const std::string& id) {
    Listed(host, id);
    return *this;
  }
  // The collector failed on the host.
  FakeReport& Failed(const std::string& host, const std::string& id, const std::string& err) {
    Listed(host, id);
    Write(host + "/" + id + ".error", err);
    return *this;
  }

  schema::ReportReader& Reader() {
    reader_ = std::make_unique<driver::ReportReader>(*fs_, root_, index_);
    return *reader_;
  }
  base::fs::Fs& Fs() { return *fs_; }
  // Where an entry's file lies ("<host>/<collector>/<path>").
  std::string PathOf(const std::string& relative) const { return root_ + "/" + relative; }

 private:
  void Listed(const std::string& host, const std::string& id) {
    Host(host);
    index_.Hosts[host].Collectors.Add(id);
  }
  void Write(const std::string& path, const std::string& text) {
    std::string full = root_ + "/" + path;
    fs_->MkdirAll(full.substr(0, full.rfind('/')), 0755).Ignore();
    base::fs::WriteFile(*fs_, full, text, 0644).Ignore();
  }

  std::unique_ptr<base::fs::Fs> fs_;
  std::string root_ = "/r";
  driver::ReportIndex index_;
  std::unique_ptr<driver::ReportReader> reader_;
};

}  // namespace traskel::ops::report::checkers::helpers
