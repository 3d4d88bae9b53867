#include "traskel/config/connection_manager/connection_manager.h"

namespace traskel::config::connection_manager {

ConnectionManagerPtr NewConnectionManager(std::shared_ptr<util::fs::Fs> fs,
                                          commander::Commander exec, io::API& io,
                                          std::string ssh_binary_path, std::string socket_dir,
                                          int max_ssh_sessions_per_host, TimeoutFunc timeout) {
  return nullptr;  // being written
}

}  // namespace traskel::config::connection_manager
