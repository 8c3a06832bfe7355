/*
 * Detaches the calling process into new namespaces, then makes every mount it sees private; each
 * failure becomes a text with its reason, and success an empty string.
 */
#include "mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace qztest {

std::string private_mount_namespace(int also) {
    if (unshare(CLONE_NEWNS | also) != 0) {
        const int error = errno;
        return std::string("no namespace of its own: ") + std::strerror(error) +
               (error == EPERM ? " (it needs root)" : "");
    }
    // A new namespace starts with copies of the old mounts, and shared ones would still pass
    // changes back.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        return std::string("its mounts cannot be kept private: ") +
               (error == EINVAL ? "/ is not a mount point (a chroot)" : std::strerror(error));
    }
    return "";
}

}  // namespace qztest
