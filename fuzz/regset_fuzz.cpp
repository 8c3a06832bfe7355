// Fuzz target: a register-set file, read and run by the I2C loader against
// a register chip on an emulated board.
//
// Each input is written to a file inside the board directory, then loaded,
// compared and printed. The bus the file names is only reached when the
// emulator serves it; any other path (a host device, a regular file) is
// read up to the bus name and no further, so no input ever touches the host.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "board.h"
#include "register_chip.h"
#include "node.h"
#include "qz-i2c.h"
#include "qz_loader.h"
#include "qzsim.h"

namespace {

std::string g_board_dir;
std::string g_input_path;

void RemoveBoard() {
    qzsim_detach();
    std::error_code ec;
    std::filesystem::remove_all(g_board_dir, ec);
}

bool WriteInput(const uint8_t* data, size_t size) {
    const int fd = open(g_input_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

// True when running the file can only reach emulated devices: the file
// names no bus at all, or one the emulator serves.
bool BusIsEmulated() {
    std::unique_ptr<XML::XMLDocument> document(qz_i2c::readFile(g_input_path.c_str()));
    if (!document) return true;
    int device = 0;
    std::string bus;
    if (qz_i2c::read_address(document.get(), device, bus) != 0) return true;
    // The loader hands the path to open() as a C string.
    return qzsim::is_board_path(qzsim::normalise_path(bus.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    g_board_dir = tmpl;
    g_input_path = g_board_dir + "/regset.xml";
    std::string error;
    if (!qzsim::init_board(g_board_dir, qzsim::InitOptions(), &error) ||
        !qzsim::attach_register_chip(qzsim::Board(g_board_dir), 1, 0x42, &error) ||
        qzsim_attach(g_board_dir.c_str()) != 0) {
        std::fprintf(stderr, "no emulated board: %s\n", error.c_str());
        std::exit(2);
    }
    std::atexit(RemoveBoard);
    // Verbose covers every message the loader can give.
    qz_i2c_enable_verbous();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!WriteInput(data, size)) std::abort();
    if (BusIsEmulated()) {
        qz_i2c_load(g_input_path.c_str(), 0);
        qz_i2c_compare(g_input_path.c_str(), 1);
        qz_i2c_print(g_input_path.c_str(), 0);
    }
    unlink(g_input_path.c_str());
    // Every bus transfer adds journal lines; keep the board small over
    // millions of runs.
    if (truncate((g_board_dir + "/journal").c_str(), 0) != 0) std::abort();
    return 0;
}
