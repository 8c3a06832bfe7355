// Loads a register set into the device it names through the loader
// library, checks that the device holds it, and lists the registers.
//
//   regset FILE [--verbose]
//
// FILE is a register-set file (see qz-regset(5)); data/register_chip.xml
// describes a device at 0x20 on /dev/i2c-1. On the emulated board attach
// one there first: qz-sim attach DIR i2c 1 0x20.
#include <qz_loader.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// The loader's operations on one file, without forcing the I2C address.
class RegisterSet {
public:
    explicit RegisterSet(std::string file) : file_(std::move(file)) {}

    bool load() const { return qz_i2c_load(file_.c_str(), 0) == 0; }
    // 0 all match, 1 one differs or could not be read, -1 unusable file.
    int compare() const { return qz_i2c_compare(file_.c_str(), 0); }
    bool print() const { return qz_i2c_print(file_.c_str(), 0) == 0; }
    const std::string& file() const { return file_; }

private:
    std::string file_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string verbose = "--verbose";
    if (argc < 2 || argc > 3 || (argc == 3 && argv[2] != verbose)) {
        std::cerr << "usage: " << argv[0] << " FILE [--verbose]\n";
        return 2;
    }
    if (argc == 3) qz_i2c_enable_verbous();
    const RegisterSet set(argv[1]);

    if (!set.load()) {
        std::cerr << "regset: " << set.file() << ": not a register-set file the loader can use\n";
        return EXIT_FAILURE;
    }
    std::cout << "loaded " << set.file() << '\n';

    const int compared = set.compare();
    std::cout << (compared == 0 ? "compare: the device holds every register written\n"
                                : "compare: a register differs or could not be read\n");
    // The loader writes its lines with C stdio; keep the two streams in order.
    std::cout.flush();

    set.print();
    std::fflush(stdout);
    return compared == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
