// qz-regset: load, compare or print a register-set file from the command line.
#include <cstdio>
#include <string>

#include "options.h"
#include "qz.h"
#include "qz_loader.h"
#include "regset.h"

namespace {

const char kUsage[] =
    "Usage: qz-regset load|compare|print [--spi|--spi-fpga] [--force] [--verbose] FILE\n"
    "       qz-regset -h | --help | --version\n"
    "\n"
    "Writes (load), checks (compare) or lists (print) the registers that the\n"
    "register-set file FILE describes, on the device it names.\n"
    "  --spi       the device is on an SPI bus, reached directly\n"
    "  --spi-fpga  the device is reached through the FPGA's SPI master (load only)\n"
    "  --force     claim the I2C address even when a kernel driver holds it\n"
    "  --verbose   report every register and every error of the file\n"
    "\n"
    "Exit status: 0 done (compare: every register matches), 1 compare found a\n"
    "register that differs or could not be read, load could not write one or\n"
    "print could not read one, 2 error.\n";

enum class Bus { I2c, Spi, SpiFpga };

void Usage(FILE* out) { std::fputs(kUsage, out); }

const qz_options::Program& Program() {
    static const qz_options::Program program{"qz-regset", qz_GetVersion(), Usage, qz_options::kUsageError};
    return program;
}

int UsageError(const std::string& message) { return qz_options::usage_error(Program(), message); }

// Folds every result other than 0 and 1 into 2. Returned unchanged, -1 would reach a POSIX shell
// as 255.
int Status(int result) {
    if (result == 0) return 0;
    if (result == 1) return 1;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int answered = 0;
    if (qz_options::answer(Program(), argc, argv, &answered)) return answered;
    if (argc < 2) return UsageError("no operation given");
    const std::string operation = argv[1];
    if (operation != "load" && operation != "compare" && operation != "print") {
        return UsageError("unknown operation '" + operation + "'");
    }

    Bus bus = Bus::I2c;
    bool busGiven = false;
    bool force = false;
    bool verbose = false;
    const char* file = nullptr;
    bool optionsDone = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsDone && arg == "--") {
            optionsDone = true;
        } else if (!optionsDone && qz_options::is_help(argv[i])) {
            return qz_options::help(Program(), argc - i - 1);
        } else if (!optionsDone && (arg == "--spi" || arg == "--spi-fpga")) {
            const Bus chosen = arg == "--spi" ? Bus::Spi : Bus::SpiFpga;
            if (busGiven && chosen != bus) return UsageError("--spi and --spi-fpga exclude each other");
            bus = chosen;
            busGiven = true;
        } else if (!optionsDone && arg == "--force") {
            force = true;
        } else if (!optionsDone && arg == "--verbose") {
            verbose = true;
        } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option '" + arg + "'");
        } else if (file == nullptr) {
            file = argv[i];
        } else {
            return UsageError("more than one file given");
        }
    }
    if (file == nullptr) return UsageError("no register-set file given");
    if (force && bus != Bus::I2c) return UsageError("--force applies to I2C devices only");
    if (bus == Bus::SpiFpga && operation != "load") {
        return UsageError("--spi-fpga supports load only");
    }

    int result;
    int failed = 0;
    if (bus == Bus::I2c) {
        if (verbose) qz_i2c_enable_verbous();
        const int f = force ? 1 : 0;
        result = operation == "load" ? qz_i2c_load_counted(file, f, &failed)
                 : operation == "compare" ? qz_i2c_compare(file, f)
                                          : qz_i2c_print_counted(file, f, &failed);
    } else {
        if (verbose) qz_spi_enable_verbous();
        result = bus == Bus::SpiFpga        ? qz_spi_load_via_fpga_counted(file, &failed)
                 : operation == "load"    ? qz_spi_load_counted(file, &failed)
                 : operation == "compare" ? qz_spi_compare(file)
                                          : qz_spi_print_counted(file, &failed);
    }
    std::fflush(stdout);
    if (result == -1) {
        const std::string problem = qz_regset::FileProblem(file);
        if (!problem.empty()) std::fprintf(stderr, "qz-regset: %s: %s\n", file, problem.c_str());
    }
    if (result == 0 && failed > 0) {
        std::fprintf(stderr, "qz-regset: %d register%s could not be %s\n", failed, failed == 1 ? "" : "s",
                     operation == "print" ? "read" : "written");
        return 1;
    }
    return Status(result);
}
