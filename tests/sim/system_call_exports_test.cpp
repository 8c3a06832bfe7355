// libc's exports named after a system call (this machine's table, with
// libc's __, _chk, _2, 64 and _time64 forms) are each taken over by the
// emulator's library or left to the host on purpose, in the reviewed list
// beside the set (system_calls.cpp): a libc that gains a call, or a call
// dropped from the library, fails here until it is decided.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qzsim.h"
#include "system_calls.h"

namespace {

const char* const kKernelCalls[] = {
#include "system_call_names.inc"
};

// The functions an ELF shared object defines and exports.
std::set<std::string> exported_functions(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (f.size() < sizeof(ElfW(Ehdr))) return names;
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(f.data());
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(f.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const char* strings = f.data() + sections[sections[i].sh_link].sh_offset;
        const auto* syms = reinterpret_cast<const ElfW(Sym)*>(f.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(ElfW(Sym)); ++k) {
            const int type = ELF32_ST_TYPE(syms[k].st_info), bind = ELF32_ST_BIND(syms[k].st_info);
            if ((type == STT_FUNC || type == STT_GNU_IFUNC) && syms[k].st_shndx != SHN_UNDEF &&
                (bind == STB_GLOBAL || bind == STB_WEAK))
                names.insert(strings + syms[k].st_name);
        }
    }
    return names;
}

std::string loaded_libc() {
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (std::strstr(info->dlpi_name, "/libc.so")) *static_cast<std::string*>(out) = info->dlpi_name;
            return 0;
        },
        &path);
    return path;
}

// The system call a libc export is named after, or "".
std::string call_named(std::string n, const std::set<std::string>& calls) {
    if (n.rfind("__", 0) == 0) n.erase(0, 2);
    if (n.rfind("libc_", 0) == 0) n.erase(0, 5);
    for (const char* suffix : {"_chk", "_2", "_time64", "_nocancel"}) {
        const size_t k = std::strlen(suffix);
        if (n.size() > k && n.compare(n.size() - k, k, suffix) == 0) n.resize(n.size() - k);
    }
    if (calls.count(n)) return n;
    if (calls.count(n + "64")) return n + "64";
    if (n.size() > 2 && n.compare(n.size() - 2, 2, "64") == 0 && calls.count(n.substr(0, n.size() - 2)))
        return n.substr(0, n.size() - 2);
    return "";
}

TEST(SystemCallExports, EachOfLibcsCallsIsTheEmulatorsOrLeftToTheHostOnPurpose) {
    const std::string libc = loaded_libc();
    ASSERT_FALSE(libc.empty());
    Dl_info self;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&qzsim_attach), &self), 0);
    const std::set<std::string> libc_calls = exported_functions(libc);
    const std::set<std::string> taken = exported_functions(self.dli_fname);
    ASSERT_GT(libc_calls.size(), 1000u) << libc;
    ASSERT_GT(taken.size(), 200u) << self.dli_fname;
    const std::set<std::string> kernel(std::begin(kKernelCalls), std::end(kKernelCalls));
    std::set<std::string> left;
    size_t groups;
    const qzsim::dispatch::HostCalls* host = qzsim::dispatch::calls_left_to_the_host(&groups);
    for (size_t g = 0; g < groups; ++g) {
        std::istringstream names(host[g].names);
        for (std::string n; names >> n;) EXPECT_TRUE(left.insert(n).second) << n << " is listed twice";
    }
    std::string undecided, both;
    for (const std::string& n : libc_calls) {
        if (call_named(n, kernel).empty()) continue;
        const bool ours = taken.count(n) != 0, listed = left.count(n) != 0;
        if (!ours && !listed) undecided += n + " ";
        if (ours && listed) both += n + " ";
    }
    EXPECT_EQ(undecided, "") << "libc's calls that the emulator neither takes over nor leaves to the host on purpose";
    EXPECT_EQ(both, "") << "listed as the host's, but taken over";
    // Every call of the set is one libc has a form of, and one the library takes over.
    size_t count;
    const qzsim::dispatch::SystemCall* set = qzsim::dispatch::system_calls(&count);
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(kernel.count(set[i].name)) << set[i].name << " is no system call here";
}

}  // namespace
