// What a program holds open on a board path: one Node per open file
// description of an emulated device, and the paths that belong to a board.
#ifndef QZSIM_NODE_H
#define QZSIM_NODE_H

#include <errno.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "own_descriptors.h"

namespace qzsim {

// Results follow the system call convention, except that failures are
// returned as -errno.
class Node {
public:
    virtual ~Node();
    virtual ssize_t read(void* buf, size_t count);
    virtual ssize_t write(const void* buf, size_t count);
    virtual ssize_t pread(void* buf, size_t count, off64_t offset);
    virtual ssize_t pwrite(const void* buf, size_t count, off64_t offset);
    virtual off64_t lseek(off64_t offset, int whence);
    virtual int ioctl(unsigned long request, void* arg);
    // The mapped address, or MAP_FAILED with *err set.
    virtual void* mmap(void* addr, size_t length, int prot, int flags, off64_t offset, int* err);
    // Whether the dispatcher journals each read and write; nodes that journal
    // their own traffic (bus transfers) turn it off.
    virtual bool journal_io() const { return true; }
    // The numbers of the device node (st_rdev); 0 for what is no node.
    virtual dev_t device_number() const { return 0; }
    // An exec is about to close every descriptor of the node (all are
    // close-on-exec); undone: it failed, and they stay.
    virtual void exec_closes(bool undone) { (void)undone; }

    std::string path;   // the board path the program opened
    int fd = -1;        // the real descriptor handed to the program
    int flags = 0;      // open flags
    // What epoll registers for this open file, by the program's descriptor
    // number (the kernel keys a registration by both), where the kernel
    // could not poll that descriptor as the board's kernel polls the node
    // (readiness.cpp).
    struct PollStandIn {
        int fd = -1;
        OwnDescriptor stand_in;
    };
    std::deque<PollStandIn> poll_stand_ins;
};

// A file under the board directory stands in for the node: reads and
// writes go to it, clamped as a subclass decides.
class FileNode : public Node {
public:
    ssize_t read(void* buf, size_t count) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t pread(void* buf, size_t count, off64_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off64_t offset) override;
    off64_t lseek(off64_t offset, int whence) override;
};

// A directory held open: read and write answer EISDIR, as the kernel's do.
class DirectoryNode : public Node {
public:
    ssize_t read(void*, size_t) override { return -EISDIR; }
    ssize_t write(const void*, size_t) override { return -EISDIR; }
    ssize_t pread(void*, size_t, off64_t) override { return -EISDIR; }
    ssize_t pwrite(const void*, size_t, off64_t) override { return -EISDIR; }
    off64_t lseek(off64_t, int) override { return 0; }
};

// What read answers when it has nothing yet and the program may wait for
// it (a blocking read of GPIO events): the caller asks again, a moment
// later, with the board let go meanwhile. No errno is this large.
constexpr ssize_t kReadWaits = -4096;

struct OpenResult {
    int fd = -1;                  // real descriptor, or -errno
    std::shared_ptr<Node> node;   // as the descriptor table keeps it (make_shared: one allocation)
};
OpenResult open_failure(int err);

// Paths the emulator owns inside a board: every /sys path and the device
// families of the board under /dev. Anything else passes to the system.
bool is_board_path(const std::string& normalised);
// Lexical normalisation of an absolute path ("//", ".", ".."); relative paths
// are resolved against the working directory.
std::string normalise_path(const char* path);

// Hands the program a descriptor of the emulator's own, made by a node (a
// GPIO line request, which the kernel makes an anonymous inode): node->fd,
// a placeholder, becomes a board descriptor served by node. The dispatcher
// sets how; until it does, the descriptor stays a placeholder.
void install_descriptor(std::shared_ptr<Node> node);
void set_descriptor_installer(void (*install)(std::shared_ptr<Node> node));

// Opens the backing file of a node with the real call (-errno on failure).
int open_backing(const std::string& host_path, int flags, mode_t mode = 0);
// A descriptor with no data of its own, for nodes whose I/O is all
// modelled: a duplicate of one O_PATH descriptor of /dev/null the process
// keeps (far cheaper than opening it), with O_CLOEXEC as the program
// asked. The kernel answers every read, write, ioctl or map on it EBADF,
// so a call that misses the emulator fails and never succeeds on nothing.
int open_placeholder(int flags = 0);

}  // namespace qzsim

#endif
