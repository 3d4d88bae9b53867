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

namespace traskel::programs::admin {
namespace {

TEST(AdminRoot, CommandsInTheirOrder) {
  model::env::Env env;
  env.Io =
      base::io::NewManager(std::make_shared<base::core::StringReader>(""), std::make_shared<base::core::StringWriter>(),
                           std::make_shared<base::core::StringWriter>());
  cli::Root root = cli::MakeRootCmd({"plenk-admin", "test", ""})(
      env, [](model::env::Env&, model::env::EnvOptions&, const std::string&) { return base::core::Error(); });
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
}  // namespace traskel::programs::admin
