// Why a step asks for a privilege level; the reason completes the sentence
// about the required privilege in the first sudo prompt.
#pragma once

#include <string>
#include <utility>

namespace traskel::host::privilege_reason {

class PrivilegeReason {
 public:
  PrivilegeReason() = default;
  explicit PrivilegeReason(std::string reason) : reason_(std::move(reason)) {}
  const std::string& String() const { return reason_; }
  bool empty() const { return reason_.empty(); }
  bool operator==(const PrivilegeReason&) const = default;

 private:
  std::string reason_;
};

// The reasons the programs give, with the level each goes with.
inline const PrivilegeReason kReadDravikctlConfig{"to read dravikctl.hcl file"};      // 1
inline const PrivilegeReason kModifyDravikCnf{"to modify the dravik.cnf file"};       // 2
inline const PrivilegeReason kExecuteDravikdSafe{"to execute dravikd_safe binary"};   // 2
inline const PrivilegeReason kAccessBackupFolder{"to access the backup folder"};      // 3
inline const PrivilegeReason kExecuteSystemctl{"to execute systemctl"};               // 4
inline const PrivilegeReason kExecutePackageManager{"to execute the package manager"};  // 4
inline const PrivilegeReason kEnableDravikService{"to enable dravik service"};        // 4
inline const PrivilegeReason kDisableDravikService{"to disable dravik service"};      // 4
inline const PrivilegeReason kInitialHostConfiguration{
    "to perform the initial host configuration"};  // 4

}  // namespace traskel::host::privilege_reason
