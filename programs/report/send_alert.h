// The `send-alert` command: a fresh report of the cluster with the alerting
// collectors, checked with the alerting checkers, its problems mailed.
#pragma once

#include <memory>
#include <string>

#include "cli/shape.h"
#include "model/env/env.h"
#include "ops/report/alerting/config.h"
#include "ops/report/alerting/sender.h"

namespace report::cmd {

traskel::cmd::Command SendAlert(traskel::config::Env& env, const std::string& executable_path);

// The mail sender of a configuration: defaults filled in, then checked.
util::Result<std::unique_ptr<alerting::EmailSender>> GetEmailSender(traskel::config::Env& env,
                                                                    const alerting::EmailSenderConfig& config,
                                                                    alerting::EmailSenderOptions options = {});
// Settings the configuration does not hold, for the senders that
// send-alert makes (tests trust their own CA here).
alerting::EmailSenderOptions& SenderOptionsForTesting();
// The cluster's name, read on the master aggregator.
util::Result<std::string> GetClusterName(traskel::config::Env& env);

}  // namespace report::cmd
