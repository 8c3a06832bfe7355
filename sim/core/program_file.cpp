#include "program_file.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "real.h"

namespace qzsim {
namespace {

// The machine the emulator is built for: a program of another one runs
// under an emulator of the machine (qemu-user through binfmt_misc), which
// the library is not loaded into.
#if defined(__x86_64__)
constexpr int kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kMachine = EM_386;
#elif defined(__aarch64__)
constexpr int kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kMachine = EM_ARM;
#else
constexpr int kMachine = EM_NONE;  // not known here: not compared
#endif

// Whether the ELF program with header eh, in `head` (its first `n` bytes;
// the rest read from fd where needed), asks for the dynamic loader.
bool asks_for_loader(int fd, const ElfW(Ehdr)& eh, const unsigned char* head, size_t n) {
    for (int i = 0; i < eh.e_phnum; ++i) {
        const size_t at = static_cast<size_t>(eh.e_phoff) + static_cast<size_t>(i) * eh.e_phentsize;
        ElfW(Phdr) ph;
        if (at + sizeof ph <= n)
            std::memcpy(&ph, head + at, sizeof ph);
        else if (real::pread(fd, &ph, sizeof ph, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof ph))
            return false;
        if (ph.p_type == PT_INTERP) return true;
    }
    return false;
}

// depth: the interpreters of scripts followed to get here.
Preload preload_at(const std::string& file, std::string* why, int depth) {
    const int fd = real::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || real::next_fstat()(fd, &st) != 0) {
        *why = file + ": " + std::strerror(errno);
        if (fd >= 0) real::close(fd);
        return Preload::NoProgram;
    }
    unsigned char head[1024] = {0};
    const ssize_t n = (st.st_mode & (S_ISUID | S_ISGID)) ? 0 : real::read(fd, head, sizeof head);
    Preload answer = Preload::NoProgram;
    ElfW(Ehdr) eh{};
    if (n >= static_cast<ssize_t>(sizeof eh)) std::memcpy(&eh, head, sizeof eh);
    if (st.st_mode & (S_ISUID | S_ISGID)) {
        *why = file + " is set-user/group-ID: the loader ignores preloads for it";
        answer = Preload::SetId;
    } else if (n >= 2 && head[0] == '#' && head[1] == '!') {
        std::string line(reinterpret_cast<char*>(head) + 2, static_cast<size_t>(n - 2));
        line = line.substr(0, line.find('\n'));
        const size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || depth > 2)
            *why = file + ": bad interpreter line";
        else
            answer = preload_at(line.substr(b, line.find_first_of(" \t", b) - b), why, depth + 1);
    } else if (n < static_cast<ssize_t>(sizeof eh) || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        *why = file + " is not a program this machine runs";
    } else if (head[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) {
        *why = file + " is built for another word size than the emulator";
        answer = Preload::OtherWordSize;
    } else if (kMachine != EM_NONE && eh.e_machine != kMachine) {
        *why = file + " is built for another machine than the emulator";
        answer = Preload::OtherMachine;
    } else if (asks_for_loader(fd, eh, head, static_cast<size_t>(n))) {
        answer = Preload::Yes;
    } else {
        *why = file + " is statically linked: the emulator cannot be preloaded into it";
        answer = Preload::Static;
    }
    real::close(fd);
    return answer;
}

}  // namespace

Preload preload_into(const std::string& file, std::string* why) { return preload_at(file, why, 0); }

const char* preload_refusal(Preload answer) {
    switch (answer) {
    case Preload::Static: return "statically linked";
    case Preload::SetId: return "set-user/group-ID";
    case Preload::OtherWordSize: return "another word size";
    case Preload::OtherMachine: return "another machine";
    case Preload::Yes:
    case Preload::NoProgram: break;
    }
    return "";
}

}  // namespace qzsim
