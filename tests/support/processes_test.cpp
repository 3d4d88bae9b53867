#include "tests/support/processes.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback_listener.h"
#include "tests/support/temp_dir.h"

namespace traskel::tests::support {
namespace {

// A server told to listen on port 0 is found at the port it took; a listener
// of another process at the same address is never taken for it.
TEST(ListeningPort, IsThePortOfTheProcesssOwnListener) {
  // A listener of this process at the same address, as another test's
  // server would be.
  LoopbackListener other(1);
  ASSERT_NE(other.Port(), 0);
  TempDir dir;
  StartedProgram server("/usr/bin/python3",
                        {"-c",
                         "import socket, sys, time\n"
                         "s = socket.socket()\n"
                         "s.bind(('127.0.0.1', 0))\n"
                         "s.listen()\n"
                         "print(s.getsockname()[1], flush=True)\n"
                         "time.sleep(120)\n"},
                        {}, dir.path());
  const int port = ListeningPort(server.Pid(), "127.0.0.1");
  // It says its port once it listens: after the port is found, maybe.
  int said = 0;
  for (int i = 0; i < 600 && said == 0; ++i) {
    std::ifstream(dir / "started.out") >> said;
    if (said == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(port, 0);
  EXPECT_EQ(port, said);
  EXPECT_NE(port, other.Port());
  EXPECT_EQ(ListeningPort(::getpid(), "127.0.0.1"), other.Port());
  server.Kill();
  server.Wait();
}

}  // namespace
}  // namespace traskel::tests::support
