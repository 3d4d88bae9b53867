// What the package commands share: the chosen hosts and their connections.
#pragma once

#include <string>
#include <vector>

#include "traskel/config/env/env.h"
#include "traskel/system/pkg/types.h"

namespace deploy::cmd {

using traskel::config::Env;
using traskel::system::HostPtr;

// --host names (repeated, or separated by commas) looked up exactly, each
// host once; else --all: every registered host; else the interactive choice.
util::Result<std::vector<HostPtr>> ChooseHosts(Env& env, const std::vector<std::string>& names,
                                               bool all);

// Connects to every host in order, then sets each to any user.
util::Error ConnectHosts(const util::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts);

// Raises every host to root "to execute the package manager" when `type`
// needs it.
util::Error RaiseForPackageManager(const util::ContextPtr& ctx, Env& env,
                                   const std::vector<HostPtr>& hosts,
                                   traskel::system::pkg::Type type);

}  // namespace deploy::cmd
