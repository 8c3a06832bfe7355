// Test support: a mount namespace whose mounts stay in it, for the tests
// that mount file systems over the machine's paths.
#ifndef QZ_TEST_MOUNT_NAMESPACE_H
#define QZ_TEST_MOUNT_NAMESPACE_H

#include <string>

namespace qztest {

// Puts the calling process (a child of the test) in a mount namespace of its
// own, its mounts propagating nowhere, together with the namespaces in
// `also` (CLONE_NEWPID). Empty when done; otherwise why it cannot be, for
// the test to skip with: not root, or a chroot, whose root directory is no
// mount point and so cannot be kept from sharing mounts with the machine.
std::string private_mount_namespace(int also = 0);

}  // namespace qztest

#endif
