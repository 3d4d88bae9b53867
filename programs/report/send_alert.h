// The `send-alert` command: a fresh report of the cluster with the alerting
// collectors, checked with the alerting checkers, its problems mailed.
#pragma once

#include <memory>
#include <string>

#include "cli/shape.h"
#include "model/env/env.h"
#include "ops/report/alerting/config.h"
#include "ops/report/alerting/sender.h"

namespace traskel::programs::report {

cli::Command SendAlert(model::env::Env& env, const std::string& executable_path);

// The mail sender of a configuration: defaults filled in, then checked.
base::core::Result<std::unique_ptr<ops::report::alerting::EmailSender>> GetEmailSender(
    model::env::Env& env, const ops::report::alerting::EmailSenderConfig& config,
    ops::report::alerting::EmailSenderOptions options = {});
// Settings the configuration does not hold, for the senders that
// send-alert makes (tests trust their own CA here).
ops::report::alerting::EmailSenderOptions& SenderOptionsForTesting();
// The cluster's name, read on the master aggregator.
base::core::Result<std::string> GetClusterName(model::env::Env& env);

}  // namespace traskel::programs::report
