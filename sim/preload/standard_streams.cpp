// The standard streams on board descriptors. stdio's own reads and writes
// reach the kernel beneath the interposers, so a stream over a descriptor
// that becomes a board descriptor (a shell's `echo 906 > export` makes
// the file standard output with dup2, then writes through stdout) would
// write to what stands behind it. While standard input, output or error
// is a board descriptor, the stream of that name is one through the model
// instead, and the program's own stream is set aside; it is put back,
// holding what it held, when the descriptor is the host's again. The C++
// streams of the name follow, narrow and wide (std::cout and std::wcout
// keep the C stream they were made over).
#include <dlfcn.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cwchar>
#include <ext/stdio_sync_filebuf.h>
#include <istream>
#include <new>
#include <ostream>
#include <streambuf>
#include <string>

#include "dispatch.h"
#include "node.h"
#include "real.h"

namespace qzsim::dispatch {
namespace {

struct Standard {
    FILE* set_aside = nullptr;  // the program's stream, while ours stands in
    // The one through the model, made once and kept: a stream the program
    // made over it while it stood in (a FILE* it keeps, std::cout after
    // sync_with_stdio(false)) may outlive its standing in.
    FILE* ours = nullptr;
    bool standing_in = false;
};
Standard g_standard[3];

int descriptor_of(void* cookie) { return static_cast<int>(reinterpret_cast<intptr_t>(cookie)); }

// The board's node while the descriptor is one, else the host's file (a
// flush after the descriptor went back goes where stdio's would).
ssize_t stream_read(void* cookie, char* buf, size_t size) {
    const int fd = descriptor_of(cookie);
    bool handled;
    const ssize_t r = read(fd, buf, size, &handled);
    return handled ? as_libc(r) : real::read(fd, buf, size);
}
ssize_t stream_write(void* cookie, const char* buf, size_t size) {
    const int fd = descriptor_of(cookie);
    bool handled;
    ssize_t r = write(fd, buf, size, &handled);
    r = handled ? as_libc(r) : real::write(fd, buf, size);
    return r < 0 ? 0 : r;  // stdio takes 0 as the error, errno says which
}
int stream_seek(void* cookie, off64_t* pos, int whence) {
    const int fd = descriptor_of(cookie);
    bool handled;
    off64_t r = lseek(fd, *pos, whence, &handled);
    r = handled ? as_libc(r) : real::lseek(fd, *pos, whence);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}
int stream_close(void*) { return 0; }  // the descriptor is the program's

// The program's C++ standard streams, in its own C++ runtime (libstdc++;
// the library's copy is its own, so they are found by name, and are
// absent from a program without one). With sync_with_stdio (the default) a
// stream's buffer is a stdio_sync_filebuf over the C stream of its name as
// that was when the stream was made, and it keeps writing that one when it
// is set aside: while ours stands in, the stream is given a buffer of the
// same kind over ours, made by the program's runtime. A stream made by
// sync_with_stdio(false) writes the descriptor itself, which comes here,
// and one the program gave a buffer of its own keeps it. A wide stream's
// buffer writes wide characters to its C stream, and ours has no wide
// orientation to take them: while ours stands in, std::wcout, std::wcerr
// and std::wclog are given a buffer of the library's (WideOut) that
// converts each as the C stream would and puts the bytes to ours.
namespace cpp {

using SyncBuffer = __gnu_cxx::stdio_sync_filebuf<char>;  // its size; the program's runtime makes them

// Wide characters to a byte stream, as stdio's wide orientation converts
// them (the C locale's LC_CTYPE) and as a stdio_sync_filebuf<wchar_t>
// writes them: each at once, the stream buffering.
class WideOut : public std::wstreambuf {
public:
    explicit WideOut(FILE* file) : file_(file) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return std::fflush(file_) == 0 ? traits_type::not_eof(c) : traits_type::eof();
        return put(traits_type::to_char_type(c)) ? c : traits_type::eof();
    }
    std::streamsize xsputn(const wchar_t* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n && put(s[done])) ++done;
        return done;
    }
    int sync() override { return std::fflush(file_); }

private:
    bool put(wchar_t c) {
        char bytes[MB_LEN_MAX];
        const size_t n = std::wcrtomb(bytes, c, &state_);
        return n != static_cast<size_t>(-1) && std::fwrite(bytes, 1, n, file_) == n;
    }
    FILE* file_;
    std::mbstate_t state_{};
};

struct Stream {
    const char* name;
    int fd;     // the standard descriptor of its name
    bool wide;  // std::wcout, ...
    void* object = nullptr;     // the program's std::cin, std::cout, ...
    void* set_aside = nullptr;  // its own buffer, while ours stands in
    bool made = false;
    alignas(SyncBuffer) alignas(WideOut) unsigned char ours[std::max(sizeof(SyncBuffer), sizeof(WideOut))] = {};
};
Stream g_streams[] = {{"_ZSt3cin", STDIN_FILENO, false},  {"_ZSt4cout", STDOUT_FILENO, false},
                      {"_ZSt4cerr", STDERR_FILENO, false}, {"_ZSt4clog", STDERR_FILENO, false},
                      {"_ZSt5wcout", STDOUT_FILENO, true}, {"_ZSt5wcerr", STDERR_FILENO, true},
                      {"_ZSt5wclog", STDERR_FILENO, true}};

// The program's stdio_sync_filebuf of one kind of character: what its
// first word holds, and its C stream.
struct SyncKind {
    const void* vtable = nullptr;
    FILE* (*file_of)(void* self) = nullptr;
};
SyncKind sync_kind(const char* vtable_name, const char* file_name) {
    SyncKind k;
    const auto* vtable = static_cast<const char*>(dlsym(RTLD_DEFAULT, vtable_name));
    void* file = dlsym(RTLD_DEFAULT, file_name);
    if (!vtable || !file) return k;
    k.vtable = vtable + 2 * sizeof(void*);  // past the offset to the top and the type
    k.file_of = reinterpret_cast<FILE* (*)(void*)>(file);
    return k;
}

struct Runtime {
    SyncKind narrow, wide;
    void (*make_sync)(void* self, FILE* file) = nullptr;
};
// Looked up again until found: a program may load its C++ runtime later.
const Runtime& runtime() {
    static Runtime found;
    if (!found.narrow.vtable) found = [] {
        Runtime r;
        void* make = dlsym(RTLD_DEFAULT, "_ZN9__gnu_cxx18stdio_sync_filebufIcSt11char_traitsIcEEC1EP8_IO_FILE");
        r.narrow = sync_kind("_ZTVN9__gnu_cxx18stdio_sync_filebufIcSt11char_traitsIcEEE",
                             "_ZN9__gnu_cxx18stdio_sync_filebufIcSt11char_traitsIcEE4fileEv");
        if (!make || !r.narrow.vtable) return Runtime();
        r.make_sync = reinterpret_cast<void (*)(void*, FILE*)>(make);
        r.wide = sync_kind("_ZTVN9__gnu_cxx18stdio_sync_filebufIwSt11char_traitsIwEEE",
                           "_ZN9__gnu_cxx18stdio_sync_filebufIwSt11char_traitsIwEE4fileEv");
        for (Stream& s : g_streams) s.object = dlsym(RTLD_DEFAULT, s.name);
        return r;
    }();
    return found;
}

// A stream's basic_ios, once the program's runtime has made the stream.
template <typename Char>
std::basic_ios<Char>* ios_of(const Stream& s) {
    if (!s.object || !*static_cast<void**>(s.object)) return nullptr;
    if (s.fd == STDIN_FILENO) return static_cast<std::basic_istream<Char>*>(s.object);
    return static_cast<std::basic_ostream<Char>*>(s.object);
}

// A stream's buffer, and another given to it with its state kept (rdbuf()
// would clear it).
template <typename Char>
struct Rebuffer : std::basic_ios<Char> {
    static void* get(const Stream& s) {
        std::basic_ios<Char>* ios = ios_of<Char>(s);
        return ios ? ios->rdbuf() : nullptr;
    }
    static void set(const Stream& s, void* buffer) {
        (*ios_of<Char>(s).*&Rebuffer::set_rdbuf)(static_cast<std::basic_streambuf<Char>*>(buffer));
    }
};
void* buffer_of(const Stream& s) { return s.wide ? Rebuffer<wchar_t>::get(s) : Rebuffer<char>::get(s); }
void give_buffer(const Stream& s, void* buffer) {
    if (s.wide) Rebuffer<wchar_t>::set(s, buffer);
    else Rebuffer<char>::set(s, buffer);
}

void stand_in(Stream& s, FILE* program, FILE* ours) {
    const Runtime& r = runtime();
    const SyncKind& kind = s.wide ? r.wide : r.narrow;
    void* buffer = buffer_of(s);
    if (!kind.vtable || !buffer || *static_cast<const void**>(buffer) != kind.vtable || kind.file_of(buffer) != program)
        return;
    if (!s.made) {  // kept, as ours is
        if (s.wide) new (s.ours) WideOut(ours);
        else r.make_sync(s.ours, ours);
    }
    s.made = true;
    s.set_aside = buffer;
    give_buffer(s, s.ours);
}

void put_back(Stream& s) {
    if (s.set_aside && buffer_of(s) == static_cast<void*>(s.ours)) give_buffer(s, s.set_aside);
    s.set_aside = nullptr;
}

// The streams of standard descriptor fd's name, each given to f.
template <typename F>
void each(int fd, F f) {
    runtime();
    for (Stream& s : g_streams)
        if (s.fd == fd) f(s);
}

}  // namespace cpp

}  // namespace

void standard_descriptor_changed(int fd) {
    if (fd < 0 || fd > STDERR_FILENO || !active() || shares_parents_memory()) return;
    FILE** const streams[] = {&stdin, &stdout, &stderr};
    std::string path;
    const bool board = node_path(fd, &path);
    Standard& s = g_standard[fd];
    if (board == s.standing_in) return;
    if (board) {
        if (!s.ours) {
            cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
            FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), fd == STDIN_FILENO ? "r" : "w", io);
            if (!f) return;
            f->_fileno = fd;  // fileno() names the descriptor, as for the program's stream
            if (fd == STDERR_FILENO) setvbuf(f, nullptr, _IONBF, 0);
            s.ours = f;
        }
        clearerr(s.ours);
        s.set_aside = *streams[fd];
        s.standing_in = true;
        *streams[fd] = s.ours;
        cpp::each(fd, [&](cpp::Stream& c) { cpp::stand_in(c, s.set_aside, s.ours); });
        return;
    }
    s.standing_in = false;
    cpp::each(fd, cpp::put_back);
    // Unless the program put a stream of its own there meanwhile.
    if (*streams[fd] == s.ours) *streams[fd] = s.set_aside;
    // What it holds was the board's: written there, or (read ahead) dropped.
    if (fd == STDIN_FILENO) __fpurge(s.ours);
    else fflush(s.ours);
}

}  // namespace qzsim::dispatch
