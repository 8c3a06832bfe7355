// Device models: each emulated device path is served by one registered model.
#ifndef QZSIM_MODEL_H
#define QZSIM_MODEL_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board.h"

namespace qzsim {

// One open file description of an emulated node. Results follow the system
// call convention, except that failures are returned as -errno.
class Node {
public:
    virtual ~Node() = default;
    virtual ssize_t read(void* buf, size_t count);
    virtual ssize_t write(const void* buf, size_t count);
    virtual ssize_t pread(void* buf, size_t count, off64_t offset);
    virtual ssize_t pwrite(const void* buf, size_t count, off64_t offset);
    virtual off64_t lseek(off64_t offset, int whence);
    virtual int ioctl(unsigned long request, void* arg);
    // Returns the mapped address, or MAP_FAILED with *err set.
    virtual void* mmap(void* addr, size_t length, int prot, int flags, off64_t offset, int* err);
    virtual void on_close() {}
    // Whether the dispatcher journals each read and write; nodes that journal
    // their own traffic (bus transfers) turn it off.
    virtual bool journal_io() const { return true; }

    std::string path;   // the board path the program opened
    int fd = -1;        // the real descriptor handed to the program
    int flags = 0;      // open flags
};

// A plain file under the board directory stands in for the node; reads and
// writes go to it, clamped as the subclass decides.
class FileNode : public Node {
public:
    ssize_t read(void* buf, size_t count) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t pread(void* buf, size_t count, off64_t offset) override;
    ssize_t pwrite(const void* buf, size_t count, off64_t offset) override;
    off64_t lseek(off64_t offset, int whence) override;
};

struct OpenResult {
    int fd = -1;                  // real descriptor, or -errno
    std::unique_ptr<Node> node;
};

class Model {
public:
    virtual ~Model() = default;
    virtual const char* name() const = 0;
    // Among models that match a path, the highest priority serves it.
    virtual int priority() const { return 0; }
    // True when this model serves the (normalised, absolute) board path.
    virtual bool matches(const std::string& path) const = 0;
    virtual OpenResult open(const Board& board, const std::string& path, int flags, mode_t mode) = 0;
    // Directory listing for a modelled directory (names only); false if not a directory.
    virtual bool list(const Board&, const std::string&, std::vector<std::string>*) const { return false; }
};

// Static registration: models register themselves from their own source file.
void register_model(Model* model);
const std::vector<Model*>& models();
Model* find_model(const std::string& path);

// Paths the emulator owns inside a board: every /sys path and the device
// families of the board under /dev. Anything else passes to the system.
bool is_board_path(const std::string& normalised);
// Lexical normalisation of an absolute path ("//", ".", ".."); relative paths
// are resolved against the working directory.
std::string normalise_path(const char* path);

// Opens the backing file for a node with the real system call (-errno on failure).
int open_backing(const std::string& host_path, int flags, mode_t mode = 0);
// A descriptor with no data of its own, for nodes whose I/O is all modelled;
// keeps O_CLOEXEC of the program's flags.
int open_placeholder(int flags = 0);

}  // namespace qzsim

#define QZSIM_REGISTER_MODEL(Type)                                   \
    namespace {                                                      \
    struct Type##Registrar {                                         \
        Type##Registrar() { ::qzsim::register_model(new Type()); }   \
    } Type##_registrar_instance;                                     \
    }

#endif
