// One alert: it becomes one e-mail.
#pragma once

#include <string>

namespace traskel::ops::report::alerting {

struct Alert {
  std::string Subject;
  std::string Message;
};

}  // namespace traskel::ops::report::alerting
