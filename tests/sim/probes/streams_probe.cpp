// Uses the C++ standard streams as programs do after making a file their
// standard input or output, one step per argument, in order:
//   -n        std::ios::sync_with_stdio(false)
//   >PATH     PATH opened for writing and made standard output (dup2)
//   <PATH     PATH opened for reading and made standard input
//   -         standard output put back as it was before the first >PATH
//   =TEXT     TEXT written to std::cout and flushed
//   ~TEXT     TEXT written to std::wcout and flushed
//   ?         a line read from std::cin, written to std::cerr as "read LINE"
// A step that fails says so on standard error ("failed STEP: ERRNO") and
// the exit status is 1; std::cout is usable again after a failed write.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

namespace {

bool redirect(const char* path, int onto, int flags) {
    const int fd = open(path, flags);
    if (fd < 0 || dup2(fd, onto) != onto) return false;
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    int saved_out = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        errno = 0;
        bool ok = true;
        if (step == "-n") {
            std::ios::sync_with_stdio(false);
        } else if (step[0] == '>') {
            if (saved_out < 0) saved_out = dup(STDOUT_FILENO);
            ok = redirect(step.c_str() + 1, STDOUT_FILENO, O_WRONLY);
        } else if (step[0] == '<') {
            ok = redirect(step.c_str() + 1, STDIN_FILENO, O_RDONLY);
        } else if (step == "-") {
            ok = saved_out >= 0 && dup2(saved_out, STDOUT_FILENO) == STDOUT_FILENO;
        } else if (step[0] == '=') {
            std::cout << step.substr(1) << std::flush;
            ok = std::cout.good();
            std::cout.clear();
        } else if (step[0] == '~') {
            std::wcout << std::wstring(step.begin() + 1, step.end()) << std::flush;
            ok = std::wcout.good();
            std::wcout.clear();
        } else if (step == "?") {
            std::string line;
            ok = static_cast<bool>(std::getline(std::cin, line));
            if (ok) std::cerr << "read " << line << std::endl;
        }
        if (!ok) {
            const int err = errno;
            std::cerr << "failed " << step << ": " << (err ? strerrorname_np(err) : "no errno") << std::endl;
            status = 1;
        }
    }
    return status;
}
