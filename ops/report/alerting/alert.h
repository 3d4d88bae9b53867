// One alert: it becomes one e-mail.
#pragma once

#include <string>

namespace report::alerting {

struct Alert {
  std::string Subject;
  std::string Message;
};

}  // namespace report::alerting
