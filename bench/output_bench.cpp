// The output path: text and table rows written through the I/O manager with
// 0 (the baseline: no masking at all), 1 and 50 registered secrets. Masking should cost in
// proportion to the output, not to the number of secrets.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/io/output/table.h"

namespace traskel::bench {
namespace {

class NullWriter final : public base::core::Writer {
 public:
  base::core::Error Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

std::string RandomWord(std::mt19937& rng, size_t len) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(len, 'a');
  for (char& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

std::vector<std::string> Secrets(size_t n) {
  std::mt19937 rng(7);
  std::vector<std::string> secrets;
  for (size_t i = 0; i < n; ++i) secrets.push_back(RandomWord(rng, 12 + rng() % 12));
  return secrets;
}

std::unique_ptr<base::io::Manager> NewManager(size_t secrets) {
  auto io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), std::make_shared<NullWriter>(),
                                 std::make_shared<NullWriter>());
  for (const auto& s : Secrets(secrets)) io->Hide(s);
  return io;
}

// Log-like lines of words and numbers; one line in 1000 holds the first
// secret, so masking also replaces something.
std::string TextChunk(size_t size, const std::vector<std::string>& secrets) {
  std::mt19937 rng(11);
  std::string chunk;
  for (size_t line = 0; chunk.size() < size; ++line) {
    std::string text = "host-" + std::to_string(rng() % 100) + " node " + RandomWord(rng, 10) +
                       " state online port " + std::to_string(3306 + rng() % 8) + " ";
    if (line % 1000 == 999 && !secrets.empty()) text += secrets.front();
    chunk += text + RandomWord(rng, 20) + "\n";
  }
  chunk.resize(size);
  return chunk;
}

// 100 MB of text in 64 KiB writes.
void BM_Write100MB(benchmark::State& state) {
  constexpr size_t kChunk = 64 << 10;
  constexpr size_t kTotal = 100 << 20;
  size_t n = size_t(state.range(0));
  auto io = NewManager(n);
  std::string chunk = TextChunk(kChunk, Secrets(n));
  for (auto _ : state) {
    for (size_t written = 0; written < kTotal; written += kChunk) {
      if (io->Write(chunk)) state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
// 500 secrets: still one pass, but the automaton outgrows the first-level
// cache, so each byte costs more.
BENCHMARK(BM_Write100MB)->Arg(0)->Arg(1)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// A table of 100,000 rows rendered and printed as one record.
void BM_Table100kRows(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  auto io = NewManager(n);
  std::mt19937 rng(5);
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 100000; ++i) {
    rows.push_back({RandomWord(rng, 20), "host-" + std::to_string(i % 100),
                    std::to_string(3306 + i % 8), i % 3 ? "Leaf" : "Aggregator", "online"});
  }
  for (auto _ : state) {
    base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
    table.SetHeader({"ID", "Host", "Port", "Role", "State"});
    for (const auto& row : rows) table.Append(row);
    if (io->Output(table)) state.SkipWithError("output failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rows.size()));
}
BENCHMARK(BM_Table100kRows)->Arg(0)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace traskel::bench
