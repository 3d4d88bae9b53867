/*
 * Builds real packages with dpkg-deb, rpmbuild, tar and ar in a temporary directory and checks
 * what Inspect and its readers make of them. The fixture's helpers each return the path of a
 * finished file, which the tests pass on to the code. Refusals are compared by their full message,
 * both from a single reader and from Inspect, because Inspect hides a reader's error unless a size
 * limit caused it. The tools named above must be installed for the tests to pass.
 */
#include "fleet/pkg/inspect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace traskel::fleet::pkg {
namespace {

// Returns what std::system gives, which is 0 when the script succeeded.
int Sh(const std::string& script) { return std::system(script.c_str()); }

// The temporary stream is closed at the end of the statement, so a command run next sees the whole
// text. Binary mode and the string's own length keep NUL bytes intact.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class InspectTest : public ::testing::Test {
 protected:
  // A Debian package of `name` and `version`, its control archive
  // compressed with `compression`.
  std::string Deb(const std::string& name, const std::string& version,
                  const std::string& compression) {
    // Named after the compression, so the two builds of one test do not share a tree.
    std::string root = dir / ("deb-" + compression);
    Sh("mkdir -p " + root + "/DEBIAN " + root + "/opt");
    WriteText(root + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                            "\nArchitecture: all\nMaintainer: t <t@example.com>\n"
                                            "Description: server\n");
    WriteText(root + "/opt/dravikctl", "#!/bin/sh\n");
    std::string out = dir / (name + "-" + compression + ".deb");
    // Records root as the owner of the files, so the build does not need to run as root.
    EXPECT_EQ(Sh("dpkg-deb --root-owner-group -Z" + compression + " --build " + root + " " + out +
                 " >/dev/null"),
              0);
    return out;
  }

  // The release and epoch are fixed at values that would show up if they leaked into the version
  // read back.
  std::string Rpm(const std::string& name, const std::string& version) {
    std::string top = dir / "rpmbuild";
    std::string recipe = dir / "server.recipe";
    WriteText(recipe, "Name: " + name + "\nVersion: " + version +
                          "\nRelease: 3\nEpoch: 2\nSummary: server\nLicense: none\n"
                          "BuildArch: noarch\nAutoReqProv: no\n%description\nserver\n%files\n");
    // Moves the build tree into the test's directory. The result's name is made of name, version,
    // release and architecture, hence the "-3.noarch" below.
    EXPECT_EQ(Sh("rpmbuild --quiet -bb --define '_topdir " + top + "' " + recipe + " >/dev/null 2>&1"),
              0);
    return top + "/RPMS/noarch/" + name + "-" + version + "-3.noarch.rpm";
  }

  // A tarball of the directory `top` (created with a dravikctl inside),
  // made by `tar` with `flags` run in `dir`.
  std::string Tarball(const std::string& top, const std::string& flags,
                      const std::string& members) {
    // Shared by the calls of one test, so directories from earlier calls stay in it; `members`
    // alone decides what is archived. The output gets a new number each time.
    std::string src = dir / "src";
    Sh("mkdir -p " + src + "/" + top);
    WriteText(src + "/" + top + "/dravikctl", "#!/bin/sh\n");
    std::string out = dir / ("t" + std::to_string(++count) + ".tar");
    EXPECT_EQ(Sh("cd " + src + " && tar " + flags + " " + out + " " + members), 0);
    return out;
  }

  tests::support::TempDir dir;
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  int count = 0;
};

TEST_F(InspectTest, ADebianPackageIsRecognisedAndItsVersionLosesEpochAndRevision) {
  for (std::string compression : {"gzip", "xz"}) {
    // "1:7.3.10-2" loses "1:" and then "-2". The digits in the package name stay, since the name
    // is taken as it stands.
    auto meta = Inspect(*fs, Deb("quarneldb-server7.3.10", "1:7.3.10-2", compression));
    ASSERT_TRUE(meta.ok()) << compression << ": " << meta.error().Message();
    EXPECT_EQ(meta->Name, "quarneldb-server7.3.10");
    EXPECT_EQ(meta->Version, "7.3.10");
    EXPECT_EQ(meta->Type, Dpkg);
  }
}

TEST_F(InspectTest, ARedHatPackageGivesItsNameAndVersionWithoutEpochOrRelease) {
  auto meta = Inspect(*fs, Rpm("dravik-server7.1.8", "7.1.8"));
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Name, "dravik-server7.1.8");
  EXPECT_EQ(meta->Version, "7.1.8");
  EXPECT_EQ(meta->Type, RPM);
}

TEST_F(InspectTest, TarballsAreIdentifiedByTheirTopLevelDirectory) {
  // Everything after "-server-" counts as the version, so "-abc" is kept here, unlike a Debian
  // revision.
  auto meta = Inspect(*fs, Tarball("quarneldb-server-7.3.10-abc", "-czf", "quarneldb-server-7.3.10-abc"));
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Name, "quarneldb-server-7.3.10-abc");
  EXPECT_EQ(meta->Version, "7.3.10-abc");
  EXPECT_EQ(meta->Type, Tar);

  struct Case {
    std::string what, top, flags, members;
  };
  // Each case fails at another step of inspectTarFile: "./" is reduced to ".", the plain tar has
  // no gzip filter, "server-7.3.10" does not match the name pattern, and a lone file entry never
  // supplies a directory. None of these is a size limit, so Inspect gives the same message for
  // all.
  const Case refused[] = {
      {"the first directory is ./", "quarneldb-server-7.3.10", "-czf", "./"},
      {"not compressed", "quarneldb-server-7.3.10", "-cf", "quarneldb-server-7.3.10"},
      {"no product name", "server-7.3.10", "-czf", "server-7.3.10"},
      {"no directory entry", "quarneldb-server-7.3.10", "--no-recursion -czf",
       "quarneldb-server-7.3.10/dravikctl"},
  };
  for (const auto& c : refused) {
    std::string path = Tarball(c.top, c.flags, c.members);
    auto bad = Inspect(*fs, path);
    ASSERT_FALSE(bad.ok()) << c.what;
    EXPECT_EQ(bad.error().Message(),
              "could not identify " + path +
                  " as a quarneldb-server or dravik-server Debian, Red Hat, or tar package")
        << c.what;
  }
}

TEST_F(InspectTest, TheReadersOwnErrors) {
  // Calls the reader directly, because Inspect would replace these messages with its general one.
  std::string none = Tarball("q", "--no-recursion -czf", "q/dravikctl");
  EXPECT_EQ(inspectTarFile(*fs, none).error().Message(),
            "could not determine root directory of archive");
  std::string prefixless = Tarball("server-7.3.10", "-czf", "server-7.3.10");
  EXPECT_EQ(inspectTarFile(*fs, prefixless).error().Message(),
            "server-7.3.10 is not a valid quarneldb-server or dravik-server package name");
}

// A Debian package whose control archive or control file passes its bound
// is refused when the bound is reached, not read into memory whole, and
// the bound is the reason the user reads.
TEST_F(InspectTest, AnOversizedControlPartIsRefusedAtItsBound) {
  struct Case {
    std::string what, make, refusal;
  };
  // Starts with valid fields, so the size is the only reason left for a refusal.
  const std::string control = "printf 'Package: quarneldb-server7.3.10\\nVersion: 7.3.10\\n' > control";
  // The first case appends 2097152 bytes of "x", which compress well: the archive stays far below
  // 64 MiB and only the 1 MiB limit of the unpacked file is hit. The second is a plain tar despite
  // its name, so its 65 MiB are stored in full and the copy stops before the control file is
  // looked for.
  const Case cases[] = {
      {"control file of 2 MiB, compressed",
       control + " && head -c 2097152 /dev/zero | tr '\\0' x >> control && tar -czf control.tar.gz ./control",
       "the control file of the Debian package holds more than 1 MiB"},
      {"control archive of 65 MiB",
       control + " && head -c 68157440 /dev/zero > big && tar -czf control.tar.gz ./control && "
                 "tar -cf control.tar.gz ./control ./big",
       "the control archive of the Debian package holds more than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string work = dir / "huge";
    const std::string deb = dir / "huge.deb";
    // Assembled by hand with ar, with "debian-binary" first because the reader ignores a control
    // archive that comes before it. The old package is deleted first, since ar would otherwise
    // update it in place.
    ASSERT_EQ(
        Sh("rm -rf " + work + " " + deb + " && mkdir -p " + work + " && cd " + work +
           " && echo 2.0 > debian-binary && " + c.make + " && tar -czf data.tar.gz --files-from /dev/null && ar rc " +
           deb + " debian-binary control.tar.gz data.tar.gz"),
        0);
    auto meta = inspectDebFile(*fs, deb);
    ASSERT_FALSE(meta.ok());
    EXPECT_EQ(meta.error().Message(), c.refusal);
    EXPECT_EQ(Inspect(*fs, deb).error().Message(),
              "could not identify " + deb +
                  " as a quarneldb-server or dravik-server Debian, Red Hat, or tar package: " + c.refusal);
  }
  // A Red Hat package whose header claims more than any holds, likewise.
  const std::string rpm = dir / "huge.rpm";
  // A 96-byte lead (4 + 92) followed by a 16-byte intro whose entry count and store size are both
  // 0xffffffff. No index follows, so the refusal must come from the counts alone. The explicit
  // lengths keep the NUL bytes in the literals.
  WriteText(rpm, std::string("\xed\xab\xee\xdb", 4) + std::string(92, '\0') +
                     std::string("\x8e\xad\xe8\x01\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 16));
  EXPECT_EQ(Inspect(*fs, rpm).error().Message(),
            "could not identify " + rpm +
                " as a quarneldb-server or dravik-server Debian, Red Hat, or tar package: a header of the Red Hat "
                "package holds more than 65536 entries or 64 MiB, more than a package holds");
}

TEST_F(InspectTest, AMissingOrForeignFile) {
  auto missing = Inspect(*fs, dir / "absent.deb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "unable to open file " + dir / "absent.deb" + ", the path might be incorrect");

  // Files that start like a package and then end or lie.
  struct Case {
    std::string what, bytes;
  };
  // The lead alone passes the rpm check and then fails for want of a header; the bare ar signature
  // opens as an archive but ends without a member.
  const Case cases[] = {
      {"empty", ""},
      {"text", "hello\n"},
      {"rpm lead only", std::string("\xed\xab\xee\xdb", 4) + std::string(92, '\0')},
      {"ar without members", "!<arch>\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "foreign";
    WriteText(path, c.bytes);
    auto meta = Inspect(*fs, path);
    ASSERT_FALSE(meta.ok()) << c.what;
    EXPECT_EQ(meta.error().Message(),
              "could not identify " + path +
                  " as a quarneldb-server or dravik-server Debian, Red Hat, or tar package");
  }
}

TEST(TarVersion, SplitsTheServerNameAndTheVersion) {
  struct Case {
    std::string text, name, version;
  };
  // A path in front is dropped from the name, and the version may be any text, not just digits.
  const Case cases[] = {
      {"/opt/pkgs/dravik-server-7.1.8", "dravik-server-7.1.8", "7.1.8"},
      {"quarneldb-server-x", "quarneldb-server-x", "x"},
      {"quarneldb-server-7.3.10-abc", "quarneldb-server-7.3.10-abc", "7.3.10-abc"},
  };
  for (const auto& c : cases) {
    auto got = TarVersion(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got->first, c.name);
    EXPECT_EQ(got->second, c.version);
  }
  // Without the hyphen after "server" this is the form the Debian and rpm names take, which the
  // tarball pattern refuses.
  auto bad = TarVersion("quarneldb-server7.3.10");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "quarneldb-server7.3.10 is not a valid quarneldb-server or dravik-server package name");
}

}  // namespace
}  // namespace traskel::fleet::pkg
