// Pickers for commands that need a host or a node the user has not named:
// a numbered table printed through the I/O manager and the number typed at
// the prompt. Numbers count from 1 in the order of the printed table.
#pragma once

#include <memory>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "db/dravik/node_enums.h"
#include "fleet/system/host.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"

namespace traskel::iohelper {

// The candidate hosts, in the order of the host state; `Multiple` adds a
// row for all hosts. Only text renders: "Index", "Hostname", "Local Host".
struct HostSelection final : output::Formatter {
  std::vector<system::HostPtr> Hosts;
  bool Multiple = false;
  util::Result<std::string> Format(output::Format format) const override;
};

// The candidate nodes; rendering first puts the shared list into display
// order (role, host name, port, node ID), so that the picker that holds the
// list indexes the rows as printed. An empty list renders as nothing.
struct NodeSelection final : output::Formatter {
  std::shared_ptr<std::vector<cluster::Node>> Nodes;
  bool AllOption = false;
  util::Result<std::string> Format(output::Format format) const override;
};

// Several registered hosts: one host is returned without asking; the last
// row chooses all hosts (in state order).
util::Result<std::vector<system::HostPtr>> SelectHosts(config::Env& env);
// One registered host.
util::Result<system::HostPtr> SelectHost(config::Env& env);
// Several nodes of the cluster, in display order; the last row chooses all.
util::Result<std::vector<cluster::Node>> SelectNodes(const util::ContextPtr& ctx, config::Env& env);
// One node whose role is `required_role`.
util::Result<cluster::Node> SelectNodeByRole(const util::ContextPtr& ctx, config::Env& env,
                                             dravik::Role required_role);

}  // namespace traskel::iohelper
