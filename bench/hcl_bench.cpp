// Reading and writing a backup-catalogue-sized HCL file (10,000 records)
// against the baseline of nlohmann-json reading and writing the same records.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/encoding/hcl/record.h"

namespace traskel::bench {
namespace {

// Times four conversions of one synthetic catalogue: records to HCL text and back, and the same
// records to JSON text and back. HclFields binds each key to its member once and serves both HCL
// directions, whereas JSON needs ToJson for writing and FromJson for reading. The three key lists
// must change together, or the two formats no longer carry the same data. Each benchmark prepares
// its input before its loop, so building the records is not timed.
struct BackupRecord {
  std::string backup_id, cluster_name, cluster_id, database_name, start, end, path, checksum, status,
      type, server_version, implementation;
  int64_t partitions = 0, size_mb = 0, incr_id = 0, lockfree = 0;

  void HclFields(base::encoding::hcl::Fields& f) {
    f("backupId", backup_id);
    f("clusterName", cluster_name);
    f("clusterId", cluster_id);
    f("databaseName", database_name);
    f("startTimestamp", start);
    f("endTimestamp", end);
    f("numPartitions", partitions);
    f("backupPath", path);
    f("checksum", checksum);
    f("status", status);
    f("sizeMb", size_mb);
    f("incrBackupId", incr_id);
    f("type", type);
    // MakeCatalogue fills this in for every record, so the option drops nothing here and both
    // formats carry the same sixteen fields.
    f("serverVersion", server_version, base::encoding::hcl::kOmitEmpty);
    f("implementation", implementation);
    f("lockfreeTimestamp", lockfree);
  }
};

struct Catalogue {
  std::vector<BackupRecord> backups;
  // The key matches the array name in JsonText, so both texts have the same outer shape.
  void HclFields(base::encoding::hcl::Fields& f) { f("backup", backups); }
};

// Every value derives from the index alone, so all four benchmarks work on identical records. For
// i = 100 the id is 1000100, the cluster cluster-2, the database db_0, the partitions 16 + 4 = 20
// and the incremental id 33.
Catalogue MakeCatalogue() {
  Catalogue c;
  for (int i = 0; i < 10000; ++i) {
    BackupRecord r;
    r.backup_id = std::to_string(1000000 + i);
    r.cluster_name = "cluster-" + std::to_string(i % 7);
    r.cluster_id = "c0ffee" + std::to_string(i % 7);
    r.database_name = "db_" + std::to_string(i % 50);
    r.start = "2026-12-15 19:22:42";
    r.end = "2026-12-15 19:42:07";
    r.path = "s3://bucket/backups/db_" + std::to_string(i % 50) + "/" + r.backup_id;
    r.checksum = "d41d8cd98f00b204e9800998ecf8427e";
    r.status = "Success";
    // A nonzero remainder means incremental, so records 0, 3, 6 and so on are full backups.
    r.type = i % 3 ? "INCREMENTAL" : "FULL";
    r.server_version = "8.1.12";
    r.implementation = "Dravik";
    r.partitions = 16 + i % 32;
    r.size_mb = 1024L * i;
    r.incr_id = i / 3;
    r.lockfree = 1700000000L + i;
    c.backups.push_back(std::move(r));
  }
  return c;
}

// Each inner pair starts with a string, which makes nlohmann-json read the nested braces as an
// object, not as an array of arrays.
nlohmann::json ToJson(const BackupRecord& r) {
  return {{"backupId", r.backup_id},       {"clusterName", r.cluster_name},
          {"clusterId", r.cluster_id},     {"databaseName", r.database_name},
          {"startTimestamp", r.start},     {"endTimestamp", r.end},
          {"numPartitions", r.partitions}, {"backupPath", r.path},
          {"checksum", r.checksum},        {"status", r.status},
          {"sizeMb", r.size_mb},           {"incrBackupId", r.incr_id},
          {"type", r.type},                {"serverVersion", r.server_version},
          {"implementation", r.implementation}, {"lockfreeTimestamp", r.lockfree}};
}

// at() throws on a missing key and get on a wrong type, so every key ToJson writes is required
// here, serverVersion included.
BackupRecord FromJson(const nlohmann::json& j) {
  BackupRecord r;
  r.backup_id = j.at("backupId").get<std::string>();
  r.cluster_name = j.at("clusterName").get<std::string>();
  r.cluster_id = j.at("clusterId").get<std::string>();
  r.database_name = j.at("databaseName").get<std::string>();
  r.start = j.at("startTimestamp").get<std::string>();
  r.end = j.at("endTimestamp").get<std::string>();
  r.partitions = j.at("numPartitions").get<int64_t>();
  r.path = j.at("backupPath").get<std::string>();
  r.checksum = j.at("checksum").get<std::string>();
  r.status = j.at("status").get<std::string>();
  r.size_mb = j.at("sizeMb").get<int64_t>();
  r.incr_id = j.at("incrBackupId").get<int64_t>();
  r.type = j.at("type").get<std::string>();
  r.server_version = j.at("serverVersion").get<std::string>();
  r.implementation = j.at("implementation").get<std::string>();
  r.lockfree = j.at("lockfreeTimestamp").get<int64_t>();
  return r;
}

// Builds the whole document tree before printing it with an indent of two, so the write baseline
// pays for both steps.
std::string JsonText(const Catalogue& c) {
  nlohmann::json all = {{"backup", nlohmann::json::array()}};
  for (const auto& r : c.backups) all["backup"].push_back(ToJson(r));
  return all.dump(2);
}

void BM_HclWrite(benchmark::State& state) {
  Catalogue c = MakeCatalogue();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = base::encoding::hcl::Marshal(c);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // The size of the last text written, not a sum over iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HclWrite)->Unit(benchmark::kMillisecond);

void BM_JsonWriteBaseline(benchmark::State& state) {
  Catalogue c = MakeCatalogue();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = JsonText(c);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriteBaseline)->Unit(benchmark::kMillisecond);

void BM_HclRead(benchmark::State& state) {
  std::string text = *base::encoding::hcl::Marshal(MakeCatalogue());
  for (auto _ : state) {
    // A fresh catalogue for each pass keeps records from piling up; its allocation and destruction
    // count towards the time.
    Catalogue c;
    // Unmarshal returns an error that tests true on failure.
    if (base::encoding::hcl::Unmarshal(text, c)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_HclRead)->Unit(benchmark::kMillisecond);

void BM_JsonReadBaseline(benchmark::State& state) {
  std::string text = JsonText(MakeCatalogue());
  for (auto _ : state) {
    Catalogue c;
    // Parsing yields a tree first, and the loop below then copies it into records, so the baseline
    // ends with the same structs as the HCL read.
    auto all = nlohmann::json::parse(text);
    for (const auto& j : all.at("backup")) c.backups.push_back(FromJson(j));
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_JsonReadBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace traskel::bench
