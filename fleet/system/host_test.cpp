/*
 * Pins down how hosts and their credentials turn into strings, and that a host is one shared
 * object whichever pointer reaches it. The first three tests run tables of inputs against expected
 * text. The last one builds a local and a remote host and compares their kinds, then changes one
 * host through its setters and reads it back through a map.
 */
#include "fleet/system/host.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace traskel::fleet::system {
namespace {

// The port comes from the credentials and the address in them is ignored: a remote host without
// credentials still prints port 0, while a local host prints its bare name.
TEST(Host, Identity) {
  struct Case {
    HostPtr host;
    std::string want;
  } cases[] = {
      {NewRemoteHost("db1", "", "", "", "", std::nullopt), "db1:0"},
      {NewRemoteHost("db1", "", "", "", "", Credentials{.Host = "10.0.0.1"}), "db1:0"},
      {NewRemoteHost("db1", "", "", "", "", Credentials{.Port = 2222, .Host = "10.0.0.1"}),
       "db1:2222"},
      {NewLocalHost("db1", "", "", "", ""), "db1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.host->ID().String(), c.want);
}

// A port shows up only when it was set, so an explicit 22 is kept. The identity file never becomes
// part of the string.
TEST(Host, SSHConnectionString) {
  struct Case {
    Credentials creds;
    std::string want;
  } cases[] = {
      {{.Host = "db1"}, "db1"},
      {{.Username = "ann", .Host = "db1"}, "ann@db1"},
      {{.Port = 2222, .Host = "10.0.0.1"}, "10.0.0.1:2222"},
      {{.Port = 22, .Username = "ann", .Host = "db1", .IdentityFile = "/k"}, "ann@db1:22"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.creds.GetSSHConnectionString(), c.want);
}

// An explicit state path wins over the directory. Otherwise the file name is joined to the
// directory without doubling a trailing slash, and with neither given the result stays empty.
TEST(Host, TarInstallState) {
  struct Case {
    std::string dir, state, want;
  } cases[] = {
      {"", "", ""},
      {"/opt/q", "", "/opt/q/packages.hcl"},
      {"/opt/q/", "", "/opt/q/packages.hcl"},
      {"/opt/q", "/srv/db.hcl", "/srv/db.hcl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewLocalHost("h", "", "", c.dir, c.state)->TarInstallState(), c.want);
    EXPECT_EQ(NewRemoteHost("h", "", "", c.dir, c.state, std::nullopt)->TarInstallState(), c.want);
  }
}

TEST(Host, KindsAndSharedSetters) {
  HostPtr local = NewLocalHost("a", "/bin/d", "/etc/d.hcl", "", "");
  HostPtr remote = NewRemoteHost("b", "", "", "", "", Credentials{.Host = "b.example"});
  EXPECT_TRUE(local->IsLocal());
  EXPECT_EQ(local->Credentials(), nullptr);
  EXPECT_FALSE(remote->IsLocal());
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(remote->Credentials(), nullptr);
  EXPECT_EQ(remote->Credentials()->Host, "b.example");
  for (const HostPtr& h : {local, remote}) {
    EXPECT_FALSE(h->IsVirtual());
    EXPECT_EQ(h->Namespace(), "");
  }

  // Every holder sees a change made through another.
  std::unordered_map<HostID, HostPtr> by_id = {{local->ID(), local}};
  local->SetTarInstallDir("/opt/q");
  local->SetDravikctlPath("/opt/q/d");
  EXPECT_EQ(by_id.at(HostID("a"))->TarInstallState(), "/opt/q/packages.hcl");
  EXPECT_EQ(by_id.at(HostID("a"))->DravikctlPath(), "/opt/q/d");
  // Changing the binary path leaves the config path given at construction alone.
  EXPECT_EQ(local->DravikctlConfigPath(), "/etc/d.hcl");
}

}  // namespace
}  // namespace traskel::fleet::system
