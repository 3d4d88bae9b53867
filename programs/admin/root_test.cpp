// The program's commands, in the order it makes and adds them (help lists
// them by name).
#include "programs/admin/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "cli/root.h"
#include "model/env/env.h"

namespace admin::cmd {
namespace {

TEST(AdminRoot, CommandsInTheirOrder) {
  traskel::config::Env env;
  env.Io = io::NewManager(std::make_shared<util::StringReader>(""), std::make_shared<util::StringWriter>(),
                          std::make_shared<util::StringWriter>());
  traskel::cmd::Root root = traskel::cmd::MakeRootCmd({"plenk-admin", "test", ""})(
      env, [](traskel::config::Env&, traskel::config::EnvOptions&, const std::string&) { return util::Error(); });
  AddCommands(env, root);
  EXPECT_EQ(root.CommandNames(), (std::vector<std::string>{"completion",
                                                           "create-node",
                                                           "delete-node",
                                                           "unregister-node",
                                                           "describe-node",
                                                           "list-nodes",
                                                           "start-node",
                                                           "stop-node",
                                                           "snapshot-database",
                                                           "register-node",
                                                           "restart-node",
                                                           "enable-nodes-autostart",
                                                           "disable-nodes-autostart",
                                                           "enable-systemd-client",
                                                           "enable-high-availability",
                                                           "update-node-basedir",
                                                           "add-aggregator",
                                                           "add-leaf",
                                                           "bootstrap-aggregator",
                                                           "remove-aggregator",
                                                           "remove-leaf",
                                                           "change-root-password",
                                                           "update-config",
                                                           "show-aggregators",
                                                           "show-leaves",
                                                           "show-cluster",
                                                           "optimize",
                                                           "query",
                                                           "put-file",
                                                           "validate-backup",
                                                           "create-backup",
                                                           "restore-backup",
                                                           "delete-backup",
                                                           "list-backups",
                                                           "summarize-backups",
                                                           "configure-monitoring",
                                                           "start-monitoring",
                                                           "stop-monitoring",
                                                           "sync-ldap",
                                                           "dump"}));
}

}  // namespace
}  // namespace admin::cmd
