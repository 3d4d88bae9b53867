// A network namespace of the test's own, with only its loopback: servers the
// test starts there meet no other test's ports, and programs there (a
// browser, say) see none of the test world's interfaces come and go.
#pragma once

namespace traskel::tests::support {

// Moves the calling thread into a new network namespace and brings its
// loopback up; threads and processes it starts afterwards share it. False
// where that is not allowed (not root): the test then stays on the
// machine's network.
bool EnterOwnNetwork();

}  // namespace traskel::tests::support
