/*
 * Checks the package database from outside: the exact text it writes, the files it refuses to
 * read, and what remains in its directory when a write fails. The tests of reading and
 * transforming run on an in-memory filesystem and compare whole file texts. The write tests use a
 * real temporary directory and run each scenario twice, once with a local rename and once with
 * `mv`. For these, wrappers are stacked around the file operations: one swaps the rename for `mv`,
 * and another, placed outermost, injects faults.
 */
#include "fleet/pkg/tar/package_db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/proc/exec.h"
#include "host/connection/temp_nodes.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::pkg::tar {
namespace {

const base::core::ContextPtr kCtx = base::core::Context::Background();
// Relative paths in the in-memory tests resolve against this file's directory, so "a" means
// /opt/q/a.
constexpr const char* kDb = "/opt/q/packages.hcl";

// A database over an in-memory host.
struct MemDb {
  MemDb() : fs(base::fs::NewMemFs()), db(NewPackageDB(NewLocalContextFs(*fs), kDb)) {}
  // Stores text past the database, so a test can start from a file the database would not produce
  // itself. An ASSERT that fails here ends only this helper, not the calling test.
  void Put(std::string_view text) {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE around an operation
    // expects it to succeed.
    ASSERT_FALSE(fs->MkdirAll("/opt/q", 0755));
    ASSERT_FALSE(base::fs::WriteFile(*fs, kDb, text, 0644));
  }
  // A failed read yields a marker that matches no expected text, so an absent file shows up as an
  // ordinary mismatch.
  std::string File() const { return base::fs::ReadFile(*fs, kDb).value_or("<missing>"); }
  // Must stay declared before `db`: members are initialised in declaration order, and `db` is
  // built from `*fs`. Destruction runs in reverse, so the database goes before the filesystem it
  // refers to.
  std::unique_ptr<base::fs::Fs> fs;
  PackageDB db;
};

// The closing brace follows the body directly, so a body must end each of its lines with a newline
// and bring its own indentation. The doubled braces are literal braces to the formatter.
std::string Block(std::string_view body) { return fmt::format("package {{\n{}}}\n", body); }
// Builds the exact layout the database writes: the version header, an empty line, then the blocks
// with one empty line between two of them. Without blocks only "version = 1\n\n" is left.
std::string Text(std::initializer_list<std::string> blocks) {
  std::string out = "version = 1\n\n";
  bool first = true;
  for (const std::string& b : blocks) {
    if (!first) out += "\n";
    out += b;
    first = false;
  }
  return out;
}

TEST(PackageDB, MissingFileIsEmptyAndTheFirstWriteCreatesIt) {
  MemDb m;
  auto packages = m.db.Read(kCtx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_TRUE(packages->empty());
  auto current = m.db.Current(kCtx);
  ASSERT_FALSE(current.ok());
  EXPECT_TRUE(current.error().Is(ErrNoCurrentPackage));
  EXPECT_EQ(current.error().Message(), "no package marked current");

  // Neither the file nor /opt/q exists yet, so this also covers the creation of the directory
  // before the write. The expected text has no `current` line, because a false mark is omitted.
  ASSERT_FALSE(m.db.SetPackageStatus(kCtx, "/opt/q/quarneldb-server-7.3.10", kStatusInstalling));
  EXPECT_EQ(m.File(), Text({Block("  path = \"quarneldb-server-7.3.10\"\n"
                                  "  status = \"installing\"\n")}));
}

TEST(PackageDB, PathsInsideTheDirectoryAreStoredRelative) {
  MemDb m;
  // "/opt/qq" begins with the same characters as the directory "/opt/q" but lies outside it. A
  // comparison of bare string prefixes would shorten it by mistake, so it has to stay absolute in
  // the file.
  ASSERT_FALSE(m.db.Transaction(kCtx, [](std::vector<Package>) {
    return base::core::Result<std::vector<Package>>(std::vector<Package>{
        {"/opt/q/quarneldb-server-7.3.10", true, ""},
        {"/srv/other", false, ""},
        {"/opt/q/nested/dir", false, "deleting"},
        {"/opt/qq", false, ""},
    });
  }));
  EXPECT_EQ(m.File(), Text({Block("  path = \"quarneldb-server-7.3.10\"\n  current = true\n"),
                            Block("  path = \"/srv/other\"\n"),
                            Block("  path = \"nested/dir\"\n  status = \"deleting\"\n"),
                            Block("  path = \"/opt/qq\"\n")}));
  // Reading back must give the list that was passed in, in the same order and with the relative
  // entries made absolute again.
  auto packages = m.db.Read(kCtx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_EQ(*packages, (std::vector<Package>{{"/opt/q/quarneldb-server-7.3.10", true, ""},
                                             {"/srv/other", false, ""},
                                             {"/opt/q/nested/dir", false, "deleting"},
                                             {"/opt/qq", false, ""}}));
}

TEST(PackageDB, ReadRefusesBrokenFiles) {
  struct Case {
    // Groups of duplicates are reported in the order of their resolved paths, so /opt/q/a comes
    // before /opt/q/b in the second case although b is first in the file. Within a group the
    // stored spellings keep file order. The check for several current marks runs before the paths
    // are resolved, which is why its message shows "a, /c" and not "/opt/q/a, /c".
    std::string text, error;
  } cases[] = {
      {Text({Block("  path = \"./a\"\n"), Block("  path = \"a\"\n"), Block("  path = \"b\"\n")}),
       "duplicate entries in package list:\nmultiple paths resolve to /opt/q/a: ./a, a"},
      {Text({Block("  path = \"/opt/q/b\"\n"), Block("  path = \"a\"\n"),
             Block("  path = \"b/\"\n"), Block("  path = \"/opt/q/a\"\n")}),
       "duplicate entries in package list:\n"
       "multiple paths resolve to /opt/q/a: a, /opt/q/a\n"
       "multiple paths resolve to /opt/q/b: /opt/q/b, b/"},
      {Text({Block("  path = \"a\"\n  current = true\n"), Block("  path = \"b\"\n"),
             Block("  path = \"/c\"\n  current = true\n")}),
       "multiple packages marked current: a, /c"},
      {"version = 1\n\npackage {\n  path = \n}\n", "invalid HCL: At 5:1"},
      {"package {\n  current = \"yes\"\n}\n", "At 2:13: package[0].current"},
  };
  for (const Case& c : cases) {
    MemDb m;
    m.Put(c.text);
    auto packages = m.db.Read(kCtx);
    ASSERT_FALSE(packages.ok()) << c.text;
    // Only the beginning is compared, since the expected texts of the two parse failures stop
    // before the end of the parser's message.
    EXPECT_EQ(packages.error().Message().substr(0, c.error.size()), c.error)
        << packages.error().Message();
    EXPECT_FALSE(m.db.Current(kCtx).ok());
    // True means a failure here: Remove has to report the broken file instead of treating it as an
    // empty list, which would overwrite the user's entries.
    EXPECT_TRUE(m.db.Remove(kCtx, "/opt/q/a")) << "a transaction starts with a read";
    EXPECT_EQ(m.File(), c.text);
  }
}

TEST(PackageDB, VersionHeaders) {
  // The format has a single version, and a header that is absent, zero, negative or higher than
  // that version does not keep the entries from being read.
  for (std::string header :
       {"", "version = 0\n", "version = -3\n", "version = 1\n", "version = 5\n"}) {
    MemDb m;
    m.Put(header + Block("  path = \"a\"\n  current = true\n"));
    auto current = m.db.Current(kCtx);
    ASSERT_TRUE(current.ok()) << header << current.error().Message();
    EXPECT_EQ(current->Path, "/opt/q/a");
  }
}

// One transform on a database of three entries, b current.
TEST(PackageDB, Transforms) {
  const std::string a = Block("  path = \"a\"\n");
  const std::string b_current = Block("  path = \"b\"\n  current = true\n");
  const std::string c = Block("  path = \"/srv/c\"\n  status = \"installing\"\n");
  // This is exactly the form the database writes. A case that changes nothing still rewrites the
  // file, and it can expect the same text only because the start text already has that form.
  const std::string start = Text({a, b_current, c});
  // The cases spell paths in different ways on purpose. "/opt/q/./b" has to find the entry stored
  // as "b", and "/opt/q/d/" has to be stored as "d". The message for an unknown path repeats the
  // caller's spelling, "./zz", not the resolved one.
  struct Case {
    std::string name;
    std::function<base::core::Error(const PackageDB&)> op;
    std::string want_file;  // the start text when the operation fails
    std::string error;
  } cases[] = {
      {"set current moves the mark", [](auto& db) { return db.SetCurrent(kCtx, "a"); },
       Text({Block("  path = \"a\"\n  current = true\n"), Block("  path = \"b\"\n"), c}), ""},
      {"set current of an unknown path fails", [](auto& db) { return db.SetCurrent(kCtx, "./zz"); }, start,
       "no package found with path ./zz"},
      {"installing clears the current mark",
       [](auto& db) { return db.SetPackageStatus(kCtx, "/opt/q/b", kStatusInstalling); },
       Text({a, Block("  path = \"b\"\n  status = \"installing\"\n"), c}), ""},
      {"installed leaves the mark alone", [](auto& db) { return db.SetPackageStatus(kCtx, "b", kStatusInstalled); },
       start, ""},
      {"installed clears a status", [](auto& db) { return db.SetPackageStatus(kCtx, "/srv/c", kStatusInstalled); },
       Text({a, b_current, Block("  path = \"/srv/c\"\n")}), ""},
      {"a new path is appended, not current",
       [](auto& db) { return db.SetPackageStatus(kCtx, "/opt/q/d/", kStatusDeleting); },
       Text({a, b_current, c, Block("  path = \"d\"\n  status = \"deleting\"\n")}), ""},
      {"remove drops the entry", [](auto& db) { return db.Remove(kCtx, "/opt/q/./b"); }, Text({a, c}), ""},
      {"remove of an unknown path changes nothing", [](auto& db) { return db.Remove(kCtx, "/nowhere"); }, start, ""},
      {"a transform's error writes nothing",
       [](auto& db) {
         // The transform's own error has to come back unchanged, with no text added around it.
         return db.Transaction(kCtx, [](std::vector<Package>) -> base::core::Result<std::vector<Package>> {
           return base::core::MakeError("changed my mind");
         });
       },
       start, "changed my mind"},
      {"a transform that repeats a directory writes nothing",
       [](auto& db) {
         return db.Transaction(kCtx, [](std::vector<Package> p) -> base::core::Result<std::vector<Package>> {
           // Differs from the entry /opt/q/a only in the trailing slash, so it counts as a
           // repetition only because paths are compared after they are resolved. The second
           // addition repeats its entry literally, and both groups appear in one message.
           p.push_back({"/opt/q/a/", false, ""});
           p.push_back({"/srv/c", false, ""});
           return p;
         });
       },
       start,
       "duplicate entries in package list:\nmultiple packages using path /opt/q/a\n"
       "multiple packages using path /srv/c"},
  };
  for (const Case& tc : cases) {
    MemDb m;
    m.Put(start);
    base::core::Error err = tc.op(m.db);
    // A success has an empty message, so this one comparison covers the cases that succeed as well
    // as those that fail.
    EXPECT_EQ(err.Message(), tc.error) << tc.name;
    EXPECT_EQ(m.File(), tc.want_file) << tc.name;
  }
}

TEST(PackageDB, RemovingTheLastEntryLeavesAnEmptyDatabase) {
  MemDb m;
  m.Put(Text({Block("  path = \"a\"\n  current = true\n")}));
  ASSERT_FALSE(m.db.Remove(kCtx, "a"));
  // The file is kept with its header alone, not deleted, and it reads as an empty list just as an
  // absent file does.
  EXPECT_EQ(m.File(), "version = 1\n\n");
  auto packages = m.db.Read(kCtx);
  ASSERT_TRUE(packages.ok());
  EXPECT_TRUE(packages->empty());
}

TEST(PackageDB, LookUps) {
  MemDb m;
  // The last block spells out `current = false`, which the database omits when writing but has to
  // accept when reading.
  m.Put(Text({Block("  path = \"a\"\n  status = \"installing\"\n"),
              Block("  path = \"b\"\n  current = true\n"),
              Block("  path = \"/c\"\n  current = false\n")}));
  auto current = m.db.Current(kCtx);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, (Package{"/opt/q/b", true, ""}));
  struct Case {
    // Look-ups resolve the path before comparing. From /opt/q, "../../c" climbs two levels to the
    // root and gives /c, which matches the last entry, while "/opt/q/c" names another directory
    // and matches nothing.
    std::string path;
    std::optional<Package> want;
  } cases[] = {
      {"a", Package{"/opt/q/a", false, "installing"}},
      {"/opt/q/a/", Package{"/opt/q/a", false, "installing"}},
      {"../../c", Package{"/c", false, ""}},
      {"/opt/q/c", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = m.db.GetPackage(kCtx, c.path);
    // A path without an entry is a success with an empty optional, so this holds for the last case
    // too.
    ASSERT_TRUE(found.ok()) << c.path;
    EXPECT_EQ(*found, c.want) << c.path;
  }
}

// File operations that pass every call on to `inner`.
class ForwardingFs : public ContextFs {
 public:
  explicit ForwardingFs(std::shared_ptr<ContextFs> inner) : inner_(std::move(inner)) {}
  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& p) override {
    return inner_->Exists(ctx, p);
  }
  base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& p, base::fs::Mode m) override {
    return inner_->MkdirAll(ctx, p, m);
  }
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& p) override {
    return inner_->ReadFile(ctx, p);
  }
  base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& p, std::string_view data,
                              base::fs::Mode m) override {
    return inner_->WriteFile(ctx, p, data, m);
  }
  base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& p) override {
    return inner_->Remove(ctx, p);
  }
  base::core::Error Rename(const base::core::ContextPtr& ctx, const std::string& a, const std::string& b) override {
    return inner_->Rename(ctx, a, b);
  }
  base::core::Result<std::vector<std::string>> ListFiles(const base::core::ContextPtr& ctx,
                                                         const std::string& dir) override {
    return inner_->ListFiles(ctx, dir);
  }

 protected:
  // Protected so that a wrapper which overrides an operation can still pass the call on. The
  // shared pointer keeps the whole stack of wrappers alive for as long as the outermost one.
  std::shared_ptr<ContextFs> inner_;
};

// A host's file operations with faults on request: a write that stops after
// half of the data, or a rename that fails.
class FaultyFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  bool cut_writes = false;
  bool fail_renames = false;
  // Paths given to WriteFile, recorded before a fault is applied, so that writes that fail are
  // counted too.
  std::vector<std::string> written;

  base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& p, std::string_view data,
                              base::fs::Mode m) override {
    written.push_back(p);
    if (!cut_writes) return inner_->WriteFile(ctx, p, data, m);
    // Half of the text really reaches the file, so the database has a partial temporary file to
    // clean up. The result is ignored because the call reports a failure in either case.
    inner_->WriteFile(ctx, p, data.substr(0, data.size() / 2), m).Ignore();
    return base::core::MakeError("lost connection");
  }
  base::core::Error Rename(const base::core::ContextPtr& ctx, const std::string& a, const std::string& b) override {
    // Fails before anything is moved, so the complete temporary file is still there for the
    // database to remove.
    if (fail_renames) return base::core::MakeError("mv failed");
    return inner_->Rename(ctx, a, b);
  }
};

// The remote road: file operations of this machine, with the final step
// made by `mv -f` through a command runner as on a remote host.
class MovingFs final : public ForwardingFs {
 public:
  explicit MovingFs(base::fs::Fs& fs)
      : ForwardingFs(NewLocalContextFs(fs)), comm_(base::proc::NewCommander({base::proc::Execer})) {}
  // The one operation that does not go to `inner_`; the others work on the local filesystem
  // directly.
  base::core::Error Rename(const base::core::ContextPtr& ctx, const std::string& a, const std::string& b) override {
    return MoveFile(ctx, comm_, a, b);
  }

 private:
  base::proc::Commander comm_;
};

// Lists directories as well as files, so a leftover of either kind shows. A listing that fails
// gives an empty result, which cannot match, since the tests expect at least the database file.
std::vector<std::string> Names(base::fs::Fs& fs, const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fs.ReadDir(dir);
  if (entries.ok()) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  return names;
}

TEST(PackageDBWrite, AFailedWriteLeavesThePreviousFileWhole) {
  tests::support::TempDir dir;
  auto os = base::fs::NewOsFs();
  const std::string path = dir / "packages.hcl";
  const std::string before = Text({Block("  path = \"a\"\n  current = true\n")});
  for (bool remote : {false, true}) {
    for (bool cut : {true, false}) {
      ASSERT_FALSE(base::fs::WriteFile(*os, path, before, 0644));
      std::shared_ptr<ContextFs> base =
          remote ? std::shared_ptr<ContextFs>(std::make_shared<MovingFs>(*os))
                 : NewLocalContextFs(*os);
      // The faults sit outside the `mv` wrapper, so a failing rename looks the same in both rounds
      // and `mv` is not started.
      auto faulty = std::make_shared<FaultyFs>(base);
      // One fault per round. A cut write fails before the rename is tried; otherwise the write
      // completes and the rename fails. Together they cover both points at which a replacement can
      // stop.
      faulty->cut_writes = cut;
      faulty->fail_renames = !cut;
      PackageDB db = NewPackageDB(faulty, path);
      base::core::Error err = db.SetPackageStatus(kCtx, dir / "b", kStatusInstalling);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), cut ? "lost connection" : "mv failed");
      EXPECT_EQ(base::fs::ReadFile(*os, path).value_or(""), before);
      EXPECT_EQ(Names(*os, dir.path()), std::vector<std::string>{"packages.hcl"})
          << "the temporary file is removed";
      // A single attempt is expected: after a failure the database does not write again under
      // another name.
      ASSERT_EQ(faulty->written.size(), 1u);
      EXPECT_NE(faulty->written[0], path) << "the file itself is never written in place";
      // The temporary file has to be in the database's own directory, because a rename cannot
      // replace a file on another filesystem in one step.
      EXPECT_EQ(base::fs::Dir(faulty->written[0]), dir.path());
    }
  }
}

TEST(PackageDBWrite, ReplacesTheFileLocallyAndThroughMv) {
  tests::support::TempDir dir;
  auto os = base::fs::NewOsFs();
  // umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // permissions depend on it: with a mask of 022 the file has 0644, with 077 it has 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (bool remote : {false, true}) {
    // The remote path has two levels that do not exist yet, so the directory creation has to make
    // parents as well.
    const std::string path = dir / (remote ? "remote/db/packages.hcl" : "local/packages.hcl");
    std::shared_ptr<ContextFs> fs =
        remote ? std::shared_ptr<ContextFs>(std::make_shared<MovingFs>(*os))
               : NewLocalContextFs(*os);
    PackageDB db = NewPackageDB(fs, path);
    // The entry is added under its absolute path and then addressed as "v1". The single block
    // expected below shows that both spellings reach the same entry.
    ASSERT_FALSE(db.SetPackageStatus(kCtx, base::fs::Dir(path) + "/v1", kStatusInstalling));
    ASSERT_FALSE(db.SetPackageStatus(kCtx, "v1", kStatusInstalled));
    ASSERT_FALSE(db.SetCurrent(kCtx, "v1"));
    EXPECT_EQ(base::fs::ReadFile(*os, path).value_or(""), Text({Block("  path = \"v1\"\n  current = true\n")}));
    EXPECT_EQ(Names(*os, base::fs::Dir(path)), std::vector<std::string>{"packages.hcl"});
    auto info = os->Stat(path);
    ASSERT_TRUE(info.ok());
    // The mode is the one the temporary file was created with, since the rename carries it over to
    // the final name.
    EXPECT_EQ(info->Perm(), 0644u & ~mask);
    auto dir_info = os->Stat(base::fs::Dir(path));
    ASSERT_TRUE(dir_info.ok());
    EXPECT_EQ(dir_info->Perm(), 0755u & ~mask);
  }
}

// A writer killed between writing its temporary file and renaming it leaves
// that file beside the database: the next write removes it, and what may be
// another writer's under way, or no writer's at all, stays.
TEST(PackageDBWrite, TheNextWriteRemovesWhatAKilledWriterLeft) {
  tests::support::TempDir dir;
  auto os = base::fs::NewOsFs();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string here = host::connection::MachineTag();
  struct Left {
    std::string name;
    bool removed;
  };
  // The part after the last dash is ten digits of time and nine random ones. For another machine's
  // file age decides: 3600 seconds is past the limit of 900, so it goes, while a fresh one stays.
  // For this machine the process decides, so the parent process's file stays although it is an
  // hour old. The last three names do not have the form: too few digits, no dash and time, and a
  // letter after the digits.
  const std::vector<Left> left = {
      {"packages.hcl123456789", true},                                            // of the earlier form
      {fmt::format("packages.hcl.{}99999999-{:010}123456789", here, now), true},  // of a gone process here
      {fmt::format("packages.hcl.{}{}-{:010}123456789", here, ::getppid(), now - 3600), false},  // a live one's
      {fmt::format("packages.hcl.0123456789ab-42-{:010}123456789", now - 3600), true},  // elsewhere, an hour ago
      {fmt::format("packages.hcl.0123456789ab-42-{:010}123456789", now), false},        // elsewhere, under way
      {"packages.hcl12345", false},
      {"packages.hcl.bak", false},
      {"packages.hcl123456789x", false},
  };
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "through mv" : "here");
    const std::string db_dir = dir / (remote ? "remote" : "local");
    ASSERT_FALSE(os->MkdirAll(db_dir, 0755));
    // The content plays no part, because the database judges leftovers by name alone.
    for (const Left& l : left) ASSERT_FALSE(base::fs::WriteFile(*os, db_dir + "/" + l.name, "half", 0644));
    std::shared_ptr<ContextFs> fs =
        remote ? std::shared_ptr<ContextFs>(std::make_shared<MovingFs>(*os)) : NewLocalContextFs(*os);
    PackageDB db = NewPackageDB(fs, db_dir + "/packages.hcl");
    // The sweep runs before a database object's first write, so this one transaction is enough to
    // trigger it.
    ASSERT_FALSE(db.SetPackageStatus(kCtx, "v1", kStatusInstalling));
    // The database file shares the prefix that the sweep looks for but has no suffix, so it has to
    // survive.
    std::vector<std::string> expected = {"packages.hcl"};
    for (const Left& l : left) {
      if (!l.removed) expected.push_back(l.name);
    }
    // Both lists are sorted because the expected names are in the order of the cases and the
    // others in that of the directory listing.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names = Names(*os, db_dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace traskel::fleet::pkg::tar
