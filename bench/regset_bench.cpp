// Loading a 10,000-register file onto a register chip on the emulated I2C
// bus, split into its parts: expat's bare parse of the file (the floor for
// any reader on expat), our reader's parse into the document model, the
// loader's reading of the file, the bus writes alone, and the whole load.
// Parse part of a load = ReadFile; bus part = BusWrites (or Load - ReadFile).
#include <benchmark/benchmark.h>
#include <expat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../sim/models/register_chip.h"
#include "XMLReader.h"
#include "board.h"
#include "qz-i2c.h"
#include "qz_loader.h"
#include "qzsim.h"

namespace {

constexpr int kRegisters = 10000;
constexpr int kBus = 1;
constexpr int kDevice = 0x42;
const char kBusPath[] = "/dev/i2c-1";

struct Register {
    int address;
    int value;
};

std::string board_dir;
std::string file_path;
std::string file_bytes;
std::vector<Register> registers;

void remove_board() {
    qzsim_detach();
    std::error_code ec;
    std::filesystem::remove_all(board_dir, ec);
}

// The register set: every chip register in turn, values and defaults mixed.
std::string make_file() {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <bus_name>";
    out += kBusPath;
    out += "</bus_name>\n  <device_on_bus address=\"42\"/>\n  <reg_set>\n";
    char line[160];
    for (int i = 0; i < kRegisters; ++i) {
        const int address = i % qzsim::kRegisterChipSize;
        const int value = (i * 37 + 11) & 0xFF;
        const bool useDefault = i % 3 == 0;
        std::snprintf(line, sizeof line,
                      "    <reg address=\"%02X\" value=\"%02X\" default=\"%02X\" write=\"%s\" "
                      "decription=\"register %d\"/>\n",
                      address, useDefault ? 0 : value, useDefault ? value : 0, useDefault ? "default" : "value", i);
        out += line;
        registers.push_back({address, value});
    }
    return out + "  </reg_set>\n</config>\n";
}

// One board with one register chip for the whole run, and the file on it.
bool ensure_board(benchmark::State& state) {
    static bool ready = false;
    if (ready) return true;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qz-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        state.SkipWithError("mkdtemp failed");
        return false;
    }
    board_dir = tmpl;
    std::atexit(remove_board);
    std::string error;
    if (!qzsim::init_board(board_dir, qzsim::InitOptions(), &error) ||
        !qzsim::attach_register_chip(qzsim::Board(board_dir), kBus, kDevice, &error) ||
        qzsim_attach(board_dir.c_str()) != 0) {
        state.SkipWithError(("no emulated board: " + error).c_str());
        return false;
    }
    file_bytes = make_file();
    if (static_cast<long>(file_bytes.size()) > QZ_LOADER_MAX_FILE_BYTES) {
        state.SkipWithError("register-set file beyond the loader's limit");
        return false;
    }
    file_path = board_dir + "/regset.xml";
    std::ofstream(file_path, std::ios::binary) << file_bytes;
    qz_i2c_disable_verbous();
    ready = true;
    return true;
}

// Bus traffic is journalled; keep the board's journal from growing.
void clear_journal() {
    if (truncate((board_dir + "/journal").c_str(), 0) != 0) std::perror("truncate journal");
}

void set_counters(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file_bytes.size()));
    state.counters["per_register"] = benchmark::Counter(
        kRegisters, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ExpatBareParse(benchmark::State& state) {
    if (!ensure_board(state)) return;
    for (auto _ : state) {
        XML_Parser parser = XML_ParserCreate(nullptr);
        const XML_Status status = XML_Parse(parser, file_bytes.data(), static_cast<int>(file_bytes.size()), XML_TRUE);
        XML_ParserFree(parser);
        if (status != XML_STATUS_OK) state.SkipWithError("expat refused the file");
    }
    set_counters(state);
}
BENCHMARK(BM_ExpatBareParse)->Unit(benchmark::kMillisecond);

void BM_ReaderParse(benchmark::State& state) {
    if (!ensure_board(state)) return;
    std::vector<char> bytes(file_bytes.begin(), file_bytes.end());
    for (auto _ : state) {
        XML::XMLReader reader;
        std::unique_ptr<XML::XMLDocument> doc(reader.XMLReadString(bytes.data(), static_cast<int>(bytes.size())));
        if (!doc || doc->NodeCount() != kRegisters + 4u) state.SkipWithError("reader refused the file");
        benchmark::DoNotOptimize(doc.get());
    }
    set_counters(state);
}
BENCHMARK(BM_ReaderParse)->Unit(benchmark::kMillisecond);

// The loader's own reading: the file from disk into the document model.
void BM_ReadFile(benchmark::State& state) {
    if (!ensure_board(state)) return;
    for (auto _ : state) {
        std::unique_ptr<XML::XMLDocument> doc(qz_i2c::readFile(file_path.c_str()));
        if (!doc) state.SkipWithError("loader refused the file");
        benchmark::DoNotOptimize(doc.get());
    }
    set_counters(state);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// The bus part alone: the load's 10,000 register writes, without the file.
void BM_BusWrites(benchmark::State& state) {
    if (!ensure_board(state)) return;
    for (auto _ : state) {
        for (const Register& r : registers) {
            if (qz_write_to_i2c(kBusPath, kDevice, r.address, r.value, 0) != 0) {
                state.SkipWithError("bus write failed");
                break;
            }
        }
        state.PauseTiming();
        clear_journal();
        state.ResumeTiming();
    }
    set_counters(state);
}
BENCHMARK(BM_BusWrites)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
    if (!ensure_board(state)) return;
    for (auto _ : state) {
        if (qz_i2c_load(file_path.c_str(), 0) != 0) state.SkipWithError("load failed");
        state.PauseTiming();
        clear_journal();
        state.ResumeTiming();
    }
    // The chip holds the last value of each of its registers.
    std::vector<uint8_t> chip(qzsim::kRegisterChipSize);
    qzsim::read_register_chip(qzsim::Board(board_dir), kBus, kDevice, chip.data());
    for (int i = kRegisters - qzsim::kRegisterChipSize; i < kRegisters; ++i) {
        if (chip[registers[i].address] != registers[i].value) {
            state.SkipWithError("the chip does not hold the loaded values");
            break;
        }
    }
    set_counters(state);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace
