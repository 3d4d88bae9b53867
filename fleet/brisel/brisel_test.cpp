/*
 * Tests looking up a server release in the service's JSON index and downloading the package it
 * names, with attention to exact error texts and to what stays on disk. The early tests exercise
 * parsing and address building directly. Most others fill an in-memory Service with documents,
 * pass its Downloader to the calls under test, and then check the result, the addresses asked and
 * the temp directory. The last three swap in the real downloader and a local TLS server. The
 * fixture points TMPDIR at a private directory, which is how a leftover file is noticed.
 */
#include "fleet/brisel/brisel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "base/core/errors.h"
#include "base/io/io_testing.h"
#include "base/net/downloader.h"
#include "fleet/brisel/index_error.h"
#include "tests/support/gzipped_zeros.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::fleet::brisel {
namespace {

using pkg::Dpkg;
using pkg::RPM;
using pkg::Tar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// No trailing slash, because Index and the expected addresses join a path to it with their own
// slash.
constexpr std::string_view kBase = "https://releases.test";

// Gives 64 lower-case hex digits. The 02 width keeps a leading zero, so a byte of 10 becomes "0a"
// and the length stays even, which the digest decoding under test needs.
std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

class StringBody final : public base::net::ReadCloser {
 public:
  // Owns its data, so the body stays readable whatever happens to the string it was made from.
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override { return data_.Read(buffer, size); }
  void Close() override {}

 private:
  base::core::StringReader data_;
};

// A body that sends some bytes and then nothing until its context ends.
class StalledBody final : public base::net::ReadCloser {
 public:
  // Keeps a share of the request's context, because the second Read depends on it to return at
  // all.
  explicit StalledBody(base::core::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    if (!sent_) {
      sent_ = true;
      buffer[0] = 'x';
      return size_t{1};
    }
    // Blocks until the context ends, then reports its error. A context that never ends would hang
    // the test, so a stalled address needs either a deadline from the caller or a short IndexTime.
    ctx_->Wait();
    return ctx_->Err();
  }
  void Close() override {}

 private:
  base::core::ContextPtr ctx_;
  bool sent_ = false;
};

// A body that never ends.
class EndlessBody final : public base::net::ReadCloser {
 public:
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    // Spaces are valid JSON whitespace, so an index made of them is not malformed at any point and
    // only a size bound can end the read.
    std::memset(buffer, ' ', size);
    return size;
  }
  void Close() override {}
};

// The release service: documents by address; anything else is a 404.
struct Service {
  // Keyed by full address, not by path. An address in one of the sets below is answered from that
  // set, even if it has a document here.
  std::map<std::string, std::string> files;
  std::set<std::string> stalled;
  std::set<std::string> endless;
  // Addresses whose answer never begins: the call waits for its context.
  std::set<std::string> silent;
  // Addresses in the order they were requested, failed ones included. Tests clear it before a call
  // whose requests they want to count or compare.
  std::vector<std::string> asked;
  // Held for a whole downloader call, including the wait on a silent address, so calls run one at
  // a time.
  std::mutex mu;

  base::net::URLDownloader Downloader() {
    // The returned function captures this, so the Service must outlive every downloader it hands
    // out.
    return [this](const base::core::ContextPtr& ctx,
                  const std::string& url) -> base::core::Result<std::unique_ptr<base::net::ReadCloser>> {
      std::lock_guard lock(mu);
      // Recorded before the answer is chosen, so a 404 or a silent address still shows that it was
      // asked.
      asked.push_back(url);
      // The body gets the same context as the request, so a deadline set around the request also
      // ends a Read made later.
      if (stalled.count(url)) return std::unique_ptr<base::net::ReadCloser>(new StalledBody(ctx));
      if (silent.count(url)) {
        // Waiting here, before a body is returned, makes the call itself hang; a stalled address
        // instead returns a body at once and hangs in its second Read.
        ctx->Wait();
        return ctx->Err();
      }
      if (endless.count(url)) return std::unique_ptr<base::net::ReadCloser>(new EndlessBody());
      auto it = files.find(url);
      if (it == files.end()) return base::core::Errorf("failed to read {}: 404 Not Found", url);
      // Each request gets a new body with its own copy of the document, so a repeated download
      // starts again at the first byte.
      return std::unique_ptr<base::net::ReadCloser>(new StringBody(it->second));
    };
  }

  // The index of `tag` in `product`, listing `packages` (name to path).
  void Index(std::string_view product, std::string_view tag, const std::string& packages) {
    // Replaces an earlier index at the same address, which lets a loop reuse one tag. The version
    // and commit are the same whatever the tag, so an index stored under "latest" still says
    // 7.3.2. The extra member is there to be ignored by the parser.
    files[fmt::format("{}/production/index/{}/{}.json", kBase, product, tag)] =
        R"({"releaseID": "r1", "version": "7.3.2", "commit": "abcdef0123456789", "extra": [1],
           "packages": {)" + packages + "}}";
  }
};

// Written brisel::Service because plain Service inside this namespace is the double above. The
// result is dereferenced unchecked, which holds as long as kBase is an https address.
brisel::Service TestService() { return *NewService(std::string(kBase)); }

TEST(ReleaseSpec, ChannelAndTag) {
  struct Case {
    std::string text, channel, tag, shown;
  };
  // The text is split at the first colon only, so "a:b:c" gives channel "a" and tag "b:c". Without
  // a colon the whole text is the tag and the channel is production. An empty channel is stored
  // empty but shown as production, while an empty tag after a colon stays empty and is not shown
  // as latest.
  const Case cases[] = {
      {"7.3.2", "production", "7.3.2", "production:7.3.2"},
      {"dev:7.3", "dev", "7.3", "dev:7.3"},
      {"a:b:c", "a", "b:c", "a:b:c"},
      {"7.3:", "7.3", "", "7.3:"},
      {":7.3.2", "", "7.3.2", "production:7.3.2"},
  };
  for (const auto& c : cases) {
    ReleaseSpec spec;
    // Set returns an error that is false when there is none, so a false result means the text was
    // accepted.
    ASSERT_FALSE(spec.Set(c.text));
    EXPECT_EQ(spec.Channel, c.channel) << c.text;
    EXPECT_EQ(spec.Tag, c.tag) << c.text;
    EXPECT_EQ(spec.String(), c.shown) << c.text;
    EXPECT_TRUE(spec.IsSet());
  }
  ReleaseSpec unset;
  // A spec that was never set still prints the default it stands for, so String alone cannot tell
  // it from one set to production:latest; IsSet can.
  EXPECT_FALSE(unset.IsSet());
  EXPECT_EQ(unset.String(), "production:latest");
  EXPECT_EQ(unset.Type(), "VERSION");
}

// Both plain http and an address with no scheme are refused. The last check passes a base ending
// in a slash and expects a single slash before the channel, so the base is normalised before the
// path is joined.
TEST(Service, RefusesAnAddressThatIsNotHttps) {
  EXPECT_FALSE(NewService("http://releases.test").ok());
  EXPECT_FALSE(NewService("releases.test").ok());
  EXPECT_EQ(makeIndexURL(*NewService("https://r.test/v1/"), "production", "quarneldbserver",
                         "latest"),
            "https://r.test/v1/production/index/quarneldbserver/latest.json");
}

// Gives each test its own service double, streams and temp directory. TMPDIR is set before the
// test body runs, so the download's temp file lands where TempFiles looks.
class ReleaseTest : public ::testing::Test {
 protected:
  base::core::ContextPtr ctx = base::core::Context::Background();
  base::io::testing::Streams streams;
  Service service;
  tests::support::TempDir tmp;
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();

  void SetUp() override { setenv("TMPDIR", tmp.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }

  // Lists names, not full paths, and includes directories, so tests that use ReleaseDouble see its
  // "ca" entry here. A directory that cannot be read gives an empty list.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> names;
    auto entries = fs->ReadDir(tmp.path());
    if (entries.ok()) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }
};

// A release service double over TLS whose certificate only a test CA (made
// in `dir`/ca) vouches for; `error` says what failed.
struct ReleaseDouble {
  // Stops at the first failure and leaves its text in error. If the directory cannot be made, ca
  // and server stay null, so a test must assert that error is empty before it dereferences either
  // one.
  ReleaseDouble(base::fs::Fs& fs, const std::string& dir) {
    if (auto err = fs.MkdirAll(dir + "/ca", 0700)) {
      error = err.Message();
      return;
    }
    ca = std::make_unique<tests::support::TestCA>(dir + "/ca");
    server = std::make_unique<tests::support::HttpsDouble>(ca->Issue("release"));
    // The server is started only if the CA reported no error; otherwise the CA's own message is
    // kept, not a later one from the server.
    error = ca->error().empty() ? server->Start() : ca->error();
  }
  // Declared before server, so it is destroyed after it and the CA outlives the server that uses
  // its certificate.
  std::unique_ptr<tests::support::TestCA> ca;
  std::unique_ptr<tests::support::HttpsDouble> server;
  std::string error;
};

TEST_F(ReleaseTest, ResolvesUnderTheCurrentNameAndFallsBackToTheOldOne) {
  // The package is found by its key, product name plus package type, and that key becomes the
  // spec's Name. This index spells its members "Path" and "Sha256Sum", the next one "path" and
  // "SHA256SUM", so both spellings must be read.
  service.Index("quarneldbserver", "7.3.2",
                R"("quarneldb-server-deb": {"Path": "p/q.deb", "Sha256Sum": "00"})");
  auto spec = ResolveServerVersion(ctx, streams.io.get(), service.Downloader(), TestService(), "7.3.2", pkg::Dpkg);
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  EXPECT_EQ(spec->Name, "quarneldb-server-deb");
  EXPECT_EQ(spec->Version, "7.3.2");
  EXPECT_EQ(spec->CommitHash, "abcdef0123456789");
  EXPECT_EQ(spec->Channel, "production");

  // With the first index gone, the current name answers 404 and the lookup has to go on to the old
  // name. Clearing asked leaves just the second lookup's two addresses to compare.
  service.files.clear();
  service.asked.clear();
  service.Index("dravikserver", "latest",
                R"("dravik-server-rpm": {"path": "p/d.rpm", "SHA256SUM": "00"})");
  spec = ResolveServerVersion(ctx, streams.io.get(), service.Downloader(), TestService(), "latest", pkg::RPM);
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  EXPECT_EQ(spec->Name, "dravik-server-rpm");
  EXPECT_THAT(service.asked,
              ElementsAre("https://releases.test/production/index/quarneldbserver/latest.json",
                          "https://releases.test/production/index/dravikserver/latest.json"));
}

TEST_F(ReleaseTest, IndexFailures) {
  // Lists a deb package alone, so asking for a tar finds the index but no entry in it. That is
  // reported as a missing release, not as a network failure.
  service.Index("quarneldbserver", "7.3.2", R"("quarneldb-server-deb": {"Path": "q.deb"})");
  auto missing_type =
      ResolveServerVersion(ctx, streams.io.get(), service.Downloader(), TestService(), "production:7.3.2", pkg::Tar);
  ASSERT_FALSE(missing_type.ok());
  EXPECT_EQ(missing_type.error().Message(),
            "version production:7.3.2 has no release for package manager Tar");

  // Neither name has this tag, so both requests fail. The message carries the product name and
  // address of the last one tried, the old name.
  auto unknown = ResolveServerVersion(ctx, streams.io.get(), service.Downloader(), TestService(), "9.9.9", pkg::Tar);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().As<brisel::PackageIndexNetworkErr>());
  EXPECT_EQ(unknown.error().Message(),
            "A network error occurred while retrieving package metadata for dravik-server "
            "(9.9.9).  Please check that this machine can connect to https://releases.test.  If "
            "this machine does not have network access, refer to our offline install guide: " +
                TestService().GuideURL +
                ": failed to read "
                "https://releases.test/production/index/dravikserver/9.9.9.json: 404 Not Found");

  // A broken index under the current name ends the lookup with the parse error; a 404 for the old
  // name does not take its place.
  service.files["https://releases.test/production/index/quarneldbserver/bad.json"] = "{not json";
  auto bad = ResolveServerVersion(ctx, streams.io.get(), service.Downloader(), TestService(), "bad", pkg::Tar);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("failed to parse json: "));

  // The commit is read from the index itself, so no package type is passed.
  auto commit = GetProductionCommitHash(ctx, streams.io.get(), service.Downloader(),
                                        TestService(), "7.3.2");
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(*commit, "abcdef0123456789");
  // Here the version is not split at the colon: "a:b" is used whole as a tag in the production
  // channel, as the address shows. The message names the current product although the address is
  // the old one's, and it has no pointer to the offline guide.
  auto no_commit = GetProductionCommitHash(ctx, streams.io.get(), service.Downloader(),
                                           TestService(), "a:b");
  ASSERT_FALSE(no_commit.ok());
  EXPECT_THAT(no_commit.error().Message(),
              ::testing::StartsWith("A network error occurred while retrieving package metadata "
                                    "for quarneldb-server (a:b).  Please check that this machine "
                                    "can connect to https://releases.test: failed to read "
                                    "https://releases.test/production/index/dravikserver/a:b.json"));
}

TEST_F(ReleaseTest, DownloadVerifiesTheDigestAndCleanupRemovesTheFile) {
  // The result is a pair: the path of the downloaded file and a function that removes it. The
  // caller must call that function, since the file stays after a successful download.
  std::string data(200000, 'q');
  service.files["https://releases.test/p/q.tar.gz"] = data;
  service.Index("quarneldbserver", "7.3.2",
                R"("quarneldb-server-tar": {"Path": "p/q.tar.gz", "Sha256Sum": ")" +
                    Sha256Hex(data) + R"("})");
  auto got = DownloadServer(ctx, streams.io.get(), *fs, TestService(), "7.3.2", pkg::Tar, service.Downloader());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(*fs, got->first), data);
  EXPECT_THAT(base::fs::Base(got->first), ::testing::StartsWith("quarneldb-server-tar"));
  got->second();
  EXPECT_TRUE(TempFiles().empty());
  // Raised before the second removal because the failure to remove an absent file shows up just in
  // the log. The cleanup function returns nothing the caller could check.
  streams.io->SetVerbosity(2);
  got->second();
  EXPECT_THAT(streams.log->str(), HasSubstr("failed to remove downloaded file: " + got->first));
}

TEST_F(ReleaseTest, AFailedDownloadLeavesNoFile) {
  std::string data = "package bytes";
  service.files["https://releases.test/p/q.deb"] = data;
  service.stalled.insert("https://releases.test/p/stall.deb");
  struct Case {
    std::string what, path, digest, message;
  };
  // Each case swaps the path or digest in the same index entry. An empty digest is not a way to
  // skip the check: it fails like a wrong one. The digest is quoted in the error as the index
  // wrote it, upper case included. The odd digest is paired with a path that would answer 404, so
  // getting the hex error shows that the digest is decoded before the package is requested.
  const Case cases[] = {
      {"wrong digest", "p/q.deb", Sha256Hex("other"),
       "failed checksum validation: expected " + Sha256Hex("other")},
      {"empty digest", "p/q.deb", "", "failed checksum validation: expected "},
      {"upper-case digest of another file", "p/q.deb", "AB" + Sha256Hex(data).substr(2),
       "failed checksum validation: expected AB" + Sha256Hex(data).substr(2)},
      {"odd digest", "p/missing.deb", "abc", "encoding/hex: odd length hex string"},
      {"404", "p/missing.deb", Sha256Hex(data),
       "A network error occurred while downloading https://releases.test/p/missing.deb.  Please "
       "check that this machine can connect to https://releases.test.  If this machine does not "
       "have network access, refer to our offline install guide: " +
           TestService().GuideURL +
           ": failed to read https://releases.test/p/missing.deb: 404 Not Found"},
      {"stalled body", "p/stall.deb", Sha256Hex(data), "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    service.Index("quarneldbserver", "7.3.2",
                  R"("quarneldb-server-deb": {"Path": ")" + c.path + R"(", "Sha256Sum": ")" +
                      c.digest + R"("})");
    service.asked.clear();
    // Applies to every case, but just the stalled body waits for it; the others fail well before
    // 300 ms.
    auto [timed, cancel] = base::core::WithTimeout(ctx, std::chrono::milliseconds(300));
    auto got = DownloadServer(timed, streams.io.get(), *fs, TestService(), "7.3.2", pkg::Dpkg, service.Downloader());
    cancel();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().Message(), c.message) << c.what;
    EXPECT_TRUE(TempFiles().empty()) << c.what;
    // The single request is the index; a second would be the package.
    if (c.what == "odd digest") EXPECT_EQ(service.asked.size(), 1u) << "downloaded anyway";
  }
  // The upper-case digest of the file itself is accepted.
  service.Index("quarneldbserver", "7.3.2",
                R"("quarneldb-server-deb": {"Path": "p/q.deb", "Sha256Sum": ")" +
                    fmt::format("{}", [&] {
                      std::string hex = Sha256Hex(data);
                      // Digests must therefore be compared as bytes or without regard to case,
                      // since Sha256Hex and the index now differ in the case of their letters.
                      for (auto& ch : hex) ch = static_cast<char>(std::toupper(ch));
                      return hex;
                    }()) +
                    R"("})");
  auto ok = DownloadServer(ctx, streams.io.get(), *fs, TestService(), "7.3.2", pkg::Dpkg, service.Downloader());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ok->second();
}

// An answer past its bound ends the operation with an error that names the
// release service, the address and the bound, and leaves no file: an index
// without end or one that stalls (under either product name), and a
// package file without end.
TEST_F(ReleaseTest, AnswersPastTheirBoundsAreRefusedNamingThem) {
  // A copy with small bounds, so each one is reached quickly. The caller's context has no deadline
  // here, so the 300 ms in the messages can come from IndexTime alone.
  brisel::Service bounded = TestService();
  bounded.IndexBytes = 4096;
  bounded.IndexTime = std::chrono::milliseconds(300);
  bounded.PackageBytes = 1 << 20;
  const std::string current = "https://releases.test/production/index/quarneldbserver/";
  const std::string old = "https://releases.test/production/index/dravikserver/";
  service.endless.insert(current + "endless.json");
  service.stalled.insert(current + "stalled.json");
  service.stalled.insert(old + "stalled-old.json");
  service.endless.insert("https://releases.test/p/endless.deb");
  service.Index("quarneldbserver", "7.3.2",
                R"("quarneldb-server-deb": {"Path": "p/endless.deb", "Sha256Sum": ")" + Sha256Hex("x") + R"("})");
  struct Case {
    std::string version;
    std::string message;
  };
  // "stalled-old" has no entry under the current name, so that name gives a 404 first and the old
  // one then stalls. In the 7.3.2 case the index is fine and the package runs past 1 << 20 =
  // 1048576 bytes, so its digest is never the reason for the failure.
  const Case cases[] = {
      {"endless", "failed to read " + current +
                      "endless.json: the release service's index is larger than 4096 bytes, more than an index holds"},
      {"stalled", "failed to read " + current + "stalled.json: the release service sent no whole index within 300ms"},
      {"stalled-old",
       "failed to read " + old + "stalled-old.json: the release service sent no whole index within 300ms"},
      {"7.3.2",
       "failed to read https://releases.test/p/endless.deb: the release service's package is larger than "
       "1048576 bytes, more than a server package holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto got = DownloadServer(ctx, streams.io.get(), *fs, bounded, c.version, pkg::Dpkg, service.Downloader());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_TRUE(TempFiles().empty());
  }
  // The lookup's time is one for both names: an index whose answer never
  // begins under the current name uses it up, and the old name (which
  // would answer) is not asked after it.
  service.silent.insert(current + "silent.json");
  service.Index("dravikserver", "silent", R"("dravik-server-deb": {"Path": "p/q.deb", "Sha256Sum": "00"})");
  service.asked.clear();
  // Only EndsWith is used below because this error has text in front of "failed to read", unlike
  // the stalled body's, which begins with it.
  auto silent = ResolveServerVersion(ctx, streams.io.get(), service.Downloader(), bounded, "silent", pkg::Dpkg);
  ASSERT_FALSE(silent.ok());
  EXPECT_THAT(silent.error().Message(),
              ::testing::EndsWith(": failed to read " + current +
                                  "silent.json: the release service sent no whole index within 300ms"));
  EXPECT_THAT(service.asked, ElementsAre(current + "silent.json"));
  // Within the bounds all goes as before.
  service.Index(
      "quarneldbserver", "7.3.3",
      R"("quarneldb-server-deb": {"Path": "p/q.deb", "Sha256Sum": ")" + Sha256Hex(std::string(1 << 20, 'q')) + R"("})");
  // Exactly as long as PackageBytes, 1048576 bytes, so the bound is inclusive: a package is
  // refused when it is larger, not when it is equal.
  service.files["https://releases.test/p/q.deb"] = std::string(1 << 20, 'q');
  auto fits = DownloadServer(ctx, streams.io.get(), *fs, bounded, "7.3.3", pkg::Dpkg, service.Downloader());
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  fits->second();
}

// Over the program's own downloader: a compressed index is bounded by its
// decoded size, and one that trickles ends at the downloader's least rate,
// naming the address and the bound.
TEST_F(ReleaseTest, TheRealDownloaderBoundsADecodedAndATricklingIndex) {
  ReleaseDouble release_double(*fs, tmp.path());
  ASSERT_EQ(release_double.error, "");
  tests::support::TestCA& ca = *release_double.ca;
  tests::support::HttpsDouble& server = *release_double.server;
  const std::string bomb = tests::support::GzippedZeros(size_t(256) << 20);
  // The two checks make the test mean something: the gzip is not empty, and at under 1 MiB it is
  // well below the 4194304-byte index bound. Only the 256 MiB it decodes to can exceed it.
  ASSERT_GT(bomb.size(), 1000u);
  ASSERT_LT(bomb.size(), size_t(1) << 20);
  server.Serve("/production/index/quarneldbserver/bomb.json",
               {.body = bomb, .headers = {{"Content-Encoding", "gzip"}}});
  // Ten bytes every 100 ms is about 100 bytes a second, far under the 8192 in the expected error,
  // and the whole body would take some 1000 seconds. The pauses are much shorter than the 5-second
  // stall setting, so it is the rate that ends it.
  server.Serve("/production/index/quarneldbserver/drip.json",
               {.body = std::string(100000, ' '), .pause = std::chrono::milliseconds(100), .piece = 10});
  auto release = NewService(server.URL(""));
  ASSERT_TRUE(release.ok()) << release.error().Message();
  const base::net::URLDownloader real = base::net::NewDownloader(
      {.ca_file = ca.ca_file(), .stall = std::chrono::seconds(5), .timeout = std::chrono::seconds(1)});

  auto bombed = ResolveServerVersion(ctx, streams.io.get(), real, *release, "bomb", pkg::Dpkg);
  ASSERT_FALSE(bombed.ok());
  EXPECT_EQ(bombed.error().Message(), "failed to read " + server.URL("/production/index/quarneldbserver/bomb.json") +
                                          ": the release service's index is larger than 4194304 bytes, more than an "
                                          "index holds");
  const auto started = std::chrono::steady_clock::now();
  auto dripped = ResolveServerVersion(ctx, streams.io.get(), real, *release, "drip", pkg::Dpkg);
  ASSERT_FALSE(dripped.ok());
  // A generous limit for slow machines that is still far below the time the full body would need.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_THAT(dripped.error().Message(),
              ::testing::StartsWith("the release service did not send its whole index: failed to read " +
                                    server.URL("/production/index/quarneldbserver/drip.json") +
                                    ": the answer came slower than 8192 bytes a second ("));
}

// Over the program's own downloader, a package is asked for as the service
// stores it and taken as it came, whatever coding the service claims (its
// digest judges it): 256 MiB of zeros sent as a quarter of a megabyte of
// gzip stay a quarter of a megabyte on disk. An index in a coding not asked
// for is refused, naming the coding.
TEST_F(ReleaseTest, TheRealDownloaderTakesAPackageAsItCame) {
  ReleaseDouble release_double(*fs, tmp.path());
  ASSERT_EQ(release_double.error, "");
  tests::support::TestCA& ca = *release_double.ca;
  tests::support::HttpsDouble& server = *release_double.server;
  const std::string bomb = tests::support::GzippedZeros(size_t(256) << 20);
  ASSERT_LT(bomb.size(), size_t(1) << 20);
  // The digest is that of the gzip bytes, not of the zeros inside, so a download that decoded the
  // body would fail verification.
  server.Serve("/production/index/quarneldbserver/7.3.2.json",
               {.body = R"({"version": "7.3.2", "commit": "abc", "packages": {
                  "quarneldb-server-deb": {"Path": "p/coded.deb", "Sha256Sum": ")" +
                        Sha256Hex(bomb) + R"("}}})"});
  server.Serve("/p/coded.deb", {.body = bomb, .headers = {{"Content-Encoding", "gzip"}}});
  server.Serve("/production/index/dravikserver/deflated.json",
               {.body = tests::support::DeflatedZeros(1 << 20), .headers = {{"Content-Encoding", "deflate"}}});
  auto release = NewService(server.URL(""));
  ASSERT_TRUE(release.ok()) << release.error().Message();
  // 64 MiB lies between the size sent, under 1 MiB, and the decoded 256 MiB, so decoding would
  // also break the bound.
  release->PackageBytes = 64 << 20;
  const base::net::URLDownloader real = base::net::NewDownloader({.ca_file = ca.ca_file()});

  auto got = DownloadServer(ctx, streams.io.get(), *fs, *release, "7.3.2", pkg::Dpkg, real);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents.
  EXPECT_TRUE(*base::fs::ReadFile(*fs, got->first) == bomb);
  got->second();
  // Maps each path to the Accept-Encoding it was asked with; a request without the header is
  // stored as an empty string.
  std::map<std::string, std::string> asked;
  for (const auto& r : server.Requests())
    asked[r.path] = r.headers.count("Accept-Encoding") ? r.headers.at("Accept-Encoding") : "";
  EXPECT_EQ(asked["/production/index/quarneldbserver/7.3.2.json"], "gzip");
  EXPECT_EQ(asked["/p/coded.deb"], "identity");

  // Served under the old name alone, so the current name answers 404 first and the coding error
  // comes from the second request.
  auto deflated = ResolveServerVersion(ctx, streams.io.get(), real, *release, "deflated", pkg::Dpkg);
  ASSERT_FALSE(deflated.ok());
  EXPECT_THAT(deflated.error().Message(),
              ::testing::EndsWith(": failed to read " + server.URL("/production/index/dravikserver/deflated.json") +
                                  ": the answer came in the coding \"deflate\", which the request did not ask for "
                                  "(gzip)"));
  // The "ca" directory made by ReleaseDouble is all that remains.
  EXPECT_TRUE(TempFiles() == std::vector<std::string>{"ca"});
}

// The program's own downloader over TLS against a release service double
// whose certificate only the test CA vouches for: the index under the old
// product name after a 404 under the current one, a verified download, and a
// wrong digest and a stalled body that leave no file.
TEST_F(ReleaseTest, TheRealDownloaderOverHttps) {
  ReleaseDouble release_double(*fs, tmp.path());
  ASSERT_EQ(release_double.error, "");
  tests::support::TestCA& ca = *release_double.ca;
  tests::support::HttpsDouble& server = *release_double.server;
  const std::string data(300000, 'p');
  // All three packages are listed in one index. The rpm gets the same bytes as the deb but the
  // digest of "x", so it downloads fully and then fails verification.
  server.Serve("/production/index/dravikserver/7.3.2.json",
               {.body = R"({"releaseID": "r1", "version": "7.3.2", "commit": "abcdef0123456789", "packages": {
                  "dravik-server-deb": {"Path": "f/good.deb", "Sha256Sum": ")" + Sha256Hex(data) + R"("},
                  "dravik-server-rpm": {"Path": "f/good.rpm", "Sha256Sum": ")" + Sha256Hex("x") + R"("},
                  "dravik-server-tar": {"Path": "f/slow.tar.gz", "Sha256Sum": ")" + Sha256Hex(data) + R"("}}})"});
  server.Serve("/f/good.deb", {.body = data});
  server.Serve("/f/good.rpm", {.body = data});
  // 300 pieces with 200 ms between them need about a minute, so the 1.5-second deadline below cuts
  // the download off partway.
  server.Serve("/f/slow.tar.gz", {.body = data, .pause = std::chrono::milliseconds(200), .piece = 1000});
  auto release = NewService(server.URL(""));
  ASSERT_TRUE(release.ok()) << release.error().Message();
  const base::net::URLDownloader real = base::net::NewDownloader({.ca_file = ca.ca_file()});

  auto got = DownloadServer(ctx, streams.io.get(), *fs, *release, "7.3.2", pkg::Dpkg, real);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(*fs, got->first), data);
  std::vector<std::string> paths;
  for (const auto& r : server.Requests()) paths.push_back(r.path);
  // The order shows one full run: the current name, the old name after its 404, then the package.
  EXPECT_THAT(paths, ElementsAre("/production/index/quarneldbserver/7.3.2.json",
                                 "/production/index/dravikserver/7.3.2.json", "/f/good.deb"));
  got->second();

  auto wrong = DownloadServer(ctx, streams.io.get(), *fs, *release, "7.3.2", pkg::RPM, real);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "failed checksum validation: expected " + Sha256Hex("x"));
  EXPECT_THAT(TempFiles(), ElementsAre("ca"));

  auto [timed, cancel] = base::core::WithTimeout(ctx, std::chrono::milliseconds(1500));
  auto stalled = DownloadServer(timed, streams.io.get(), *fs, *release, "7.3.2", pkg::Tar, real);
  cancel();
  ASSERT_FALSE(stalled.ok());
  // Just the file's address is checked, not the exact wording of the reason.
  EXPECT_THAT(stalled.error().Message(), HasSubstr("f/slow.tar.gz"));
  EXPECT_THAT(TempFiles(), ElementsAre("ca"));

  // A server whose certificate no trusted CA signed is refused.
  auto untrusted =
      DownloadServer(ctx, streams.io.get(), *fs, *release, "7.3.2", pkg::Dpkg, base::net::NewDownloader({}));
  // An empty option set leaves out ca_file, so nothing vouches for the test server's certificate.
  ASSERT_FALSE(untrusted.ok());
}

}  // namespace
}  // namespace traskel::fleet::brisel
