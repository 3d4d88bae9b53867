// What the package commands share: the chosen hosts and their connections.
#pragma once

#include <string>
#include <vector>

#include "fleet/pkg/types.h"
#include "model/env/env.h"

namespace traskel::programs::deploy {

using fleet::system::HostPtr;
using model::env::Env;

// --host names (repeated, or separated by commas) looked up exactly, each
// host once; else --all: every registered host; else the interactive choice.
base::core::Result<std::vector<HostPtr>> ChooseHosts(Env& env, const std::vector<std::string>& names, bool all);

// Connects to every host and sets it to any user, env.Parallelism hosts at
// a time; the first failure in the hosts' order is returned.
base::core::Error ConnectHosts(const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts);

// Raises every host to root "to execute the package manager" when `type`
// needs it, env.Parallelism hosts at a time; the first failure in the
// hosts' order is returned.
base::core::Error RaiseForPackageManager(const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts,
                                         fleet::pkg::Type type);

// What server packages `hosts` still hold, read on `ctx` (an interrupted
// run's undo context): one line per host that holds one ("<host>:
// <package> <version>, ..."), or names the host that could not be read.
// `holding` gets the names of those hosts, in order. With `version`, only
// the packages of that version count (as uninstall --version finds them):
// a host that holds others alone is done.
std::vector<std::string> PackagesLeft(const base::core::ContextPtr& ctx, Env& env, const std::vector<HostPtr>& hosts,
                                      fleet::pkg::Type type, std::vector<std::string>* holding,
                                      const std::string& version = "");

// "--host a --host b" for the names.
std::string HostFlags(const std::vector<std::string>& names);

}  // namespace traskel::programs::deploy
