// Descriptors the emulator keeps open for itself inside a program: its
// journal's, the one its placeholders are made from, epoll's stand-ins, the
// GPIO descriptors' notifiers. The program never opened them, so to it
// they are not there: they live at high numbers (below the soft limit of
// open files, where the kernel's lowest free number does not reach), the
// program's close of one answers EBADF and closes nothing, close_range and
// closefrom pass them by, fcntl and dup on one are EBADF, and a dup2 onto
// one moves the emulator's aside first. So a program that closes every
// descriptor and reuses the numbers (a daemon) never has the emulator
// close, read or write one of its files, and the emulator keeps working.
#ifndef QZSIM_OWN_DESCRIPTORS_H
#define QZSIM_OWN_DESCRIPTORS_H

#include <atomic>

namespace qzsim {

// One descriptor of the emulator's own, closed with it. Read as the int it
// holds (-1 for none); the number may change (a program's dup2 onto it).
class OwnDescriptor {
public:
    OwnDescriptor() = default;
    ~OwnDescriptor() { reset(); }
    OwnDescriptor(const OwnDescriptor&) = delete;
    OwnDescriptor& operator=(const OwnDescriptor&) = delete;

    // Takes fd, made by the emulator just now, over at a number of its own
    // (close-on-exec); what it held before is closed. A negative fd holds none.
    void take(int fd);
    // Closes it.
    void reset();
    operator int() const { return fd_.load(std::memory_order_acquire); }

private:
    std::atomic<int> fd_{-1};
};

// Whether fd is one of the emulator's own. Cheap for the program's numbers.
bool is_own_descriptor(int fd);
// The lowest own descriptor at or above `from`, or -1.
int next_own_descriptor(int from);
// Before the program's dup2 onto fd, an own descriptor: ours moves to
// another number, which its holder reads from now. The old number stays
// open on the same file until the dup2 replaces it (close it if the dup2
// fails). False with errno when there is no number left to move to.
bool move_own_descriptor(int fd);

}  // namespace qzsim

#endif
