// Acquisition buffer read-out: positions wrap around the circular buffers;
// samples come out as calibrated codes or volts. Each read-out reads the
// buffer as at most two contiguous runs and converts them with settings
// fetched once. The buffers are device memory behind the FPGA's bus: each
// word is fetched by its own 32-bit volatile load into a block on the stack,
// and only the block is converted, in loops the compiler may vectorise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "acq_handler.h"
#include "calib_vinta.h"
#include "common.h"
#include "oscilloscope.h"
#include "qz.h"

namespace {

constexpr uint32_t kLength = QZ_ACQ_BUFFER_SIZE;
constexpr uint32_t kCodes = 1u << CMN_SAMPLE_BITS;
constexpr int32_t kCodeLimit = 1 << (CMN_SAMPLE_BITS - 1);
static_assert((kLength & (kLength - 1)) == 0, "positions wrap with a mask");
constexpr uint32_t kBlock = 512;  // words fetched per step, 2 KiB of stack
constexpr uint32_t kPairShift = 16;  // channel 2's code in a copied pair

// What converting one channel's samples depends on, read once per read-out.
struct Settings {
    int32_t offset;       // calibration offset word
    uint32_t full_scale;  // calibration full-scale code
    float range;          // input range, 1.0 or 20.0 V
    bool operator==(const Settings& o) const {
        return offset == o.offset && full_scale == o.full_scale && range == o.range;
    }
};

struct Channel {
    int index;  // 0 or 1
    // The engine may be writing while a read-out runs, as it always could.
    const volatile uint32_t* words;
    Settings settings;
};

Channel channel_of(int channel) {
    const int c = channel == 0 ? 0 : 1;
    int gain = QZ_GAIN_LV, mode = 1;
    float range = 1.0f;
    // Outputs that are never null: these getters cannot fail.
    (void)acq_GetGain(c, &gain);
    (void)acq_GetAC_DC(c, &mode);
    (void)acq_GetGainV(c, &range);
    return Channel{c, c == 0 ? osc_GetDataBufferChA() : osc_GetDataBufferChB(),
                   Settings{calib_getOffset(c, gain, mode), calib_GetFrontEndScale(c, gain, mode), range}};
}

// Volts of every 14-bit code under one channel's settings, each made by the
// per-sample conversion itself, so a look-up gives its result to the bit.
// Rebuilt only when the gain, coupling or calibration has changed.
struct VoltTable {
    bool valid = false;
    Settings key{};
    float volts[kCodes];
};
VoltTable volt_tables[2];
// Read-outs from several threads must not see a table half rebuilt.
std::mutex volt_tables_lock;

// Call with volt_tables_lock held.
const float* volts_of_codes(const Channel& ch) {
    const Settings& settings = ch.settings;
    VoltTable& t = volt_tables[ch.index];
    if (!t.valid || !(t.key == settings)) {
        for (uint32_t code = 0; code < kCodes; ++code) {
            t.volts[code] = cmn_CnvCntToV(CMN_SAMPLE_BITS, code, settings.full_scale, settings.offset,
                                          settings.range, 0.0f);
        }
        t.key = settings;
        t.valid = true;
    }
    return t.volts;
}

// An offset beyond the codes' span clamps every result to the same limit;
// bounding it there first keeps the arithmetic inside 32 bits.
int32_t bounded_offset(int32_t offset) {
    const int32_t bound = 2 * kCodeLimit + 1;
    return offset < -bound ? -bound : offset > bound ? bound : offset;
}

// cmn_CalibCnts of a word's 14-bit code, in a form the compiler vectorises.
inline int16_t calibrated_code(uint32_t word, int32_t offset) {
    constexpr uint32_t kSpare = 32 - CMN_SAMPLE_BITS;
    int32_t c = static_cast<int32_t>(word << kSpare) >> kSpare;
    c -= offset;
    c = c < -kCodeLimit ? -kCodeLimit : c;
    c = c > kCodeLimit ? kCodeLimit : c;
    return static_cast<int16_t>(c);
}

// The at most two contiguous runs that count samples from pos cover in the
// circular buffer: run(first position, samples, index in the output).
template <typename Run>
void for_each_run(uint32_t pos, uint32_t count, Run run) {
    pos &= CMN_POSITION_MASK;
    const uint32_t first = count < kLength - pos ? count : kLength - pos;
    run(pos, first, 0u);
    if (count > first) run(0u, count - first, first);
}

// n words of each buffer, each by its own 32-bit load, position by
// position, so that the buffers' words of one position are read together.
// Unrolled: loads that may not be widened leave the loop's own counting as
// the cost to cut.
template <size_t N>
void fetch(const volatile uint32_t* const* from, uint32_t n, uint32_t* const* to) {
#pragma GCC unroll 8
    for (uint32_t i = 0; i < n; ++i)
        for (size_t b = 0; b < N; ++b) to[b][i] = from[b][i];
}

// f(i) for i < n; a whole block's loop has a trip count the compiler knows,
// so even its cheapest vectoriser takes it.
template <typename F>
inline void each_of(uint32_t n, F f) {
    if (n == kBlock) {
        for (uint32_t i = 0; i < kBlock; ++i) f(i);
    } else {
        for (uint32_t i = 0; i < n; ++i) f(i);
    }
}

// The count words from pos of the given buffers, block by block:
// convert(blocks, words in them, index in the output).
template <size_t N, typename Convert>
void for_each_block(const volatile uint32_t* const (&buffers)[N], uint32_t pos, uint32_t count, Convert convert) {
    uint32_t blocks[N][kBlock];
    uint32_t* to[N];
    for (size_t b = 0; b < N; ++b) to[b] = blocks[b];
    for_each_run(pos, count, [&](uint32_t from, uint32_t n, uint32_t at) {
        for (uint32_t done = 0; done < n; done += kBlock) {
            const uint32_t m = n - done < kBlock ? n - done : kBlock;
            const volatile uint32_t* at_words[N];
            for (size_t b = 0; b < N; ++b) at_words[b] = buffers[b] + from + done;
            fetch<N>(at_words, m, to);
            convert(blocks, m, at + done);
        }
    });
}

void read_into(const Channel& ch, uint32_t pos, uint32_t count, int16_t* out) {
    const int32_t offset = bounded_offset(ch.settings.offset);
    const volatile uint32_t* const buffers[1] = {ch.words};
    for_each_block(buffers, pos, count, [&](const uint32_t (&blocks)[1][kBlock], uint32_t n, uint32_t at) {
        int16_t* to = out + at;
        each_of(n, [&](uint32_t i) { to[i] = calibrated_code(blocks[0][i], offset); });
    });
}

// A look-up per word is no work for a vectoriser: each word's one load
// goes straight to its table entry, without a block between.
void read_into(const Channel& ch, uint32_t pos, uint32_t count, float* out) {
    std::lock_guard<std::mutex> hold(volt_tables_lock);
    const float* volts = volts_of_codes(ch);
    for_each_run(pos, count, [&](uint32_t from, uint32_t n, uint32_t at) {
        for (uint32_t i = 0; i < n; ++i) out[at + i] = volts[ch.words[from + i] & CMN_SAMPLE_MASK];
    });
}

uint32_t limit(uint32_t* size) {
    if (*size > kLength) *size = kLength;
    return *size;
}

// Checks shared by every read-out; QZ_OK when it may go on.
int check(const uint32_t* size, const void* buffer) {
    if (osc_GetDataBufferChA() == nullptr) return QZ_E_MEM_MAP;
    if (size == nullptr || buffer == nullptr) return QZ_E_UNINIT_ARGUMENT;
    return QZ_OK;
}

template <typename Sample>
int read_from(int channel, uint32_t pos, uint32_t* size, Sample* buffer) {
    int rc = check(size, buffer);
    if (rc != QZ_OK) return rc;
    uint32_t count = limit(size);
    read_into(channel_of(channel), pos, count, buffer);
    return QZ_OK;
}

template <typename Sample>
int read_range(int channel, uint32_t start, uint32_t end, Sample* buffer, uint32_t* size) {
    int rc = check(size, buffer);
    if (rc != QZ_OK) return rc;
    uint32_t s = start & CMN_POSITION_MASK;
    uint32_t e = end & CMN_POSITION_MASK;
    if (e < s) e += kLength;
    uint32_t n = e - s + 1;
    if (*size < n) return QZ_E_BUFFER_TOO_SMALL;
    *size = n;
    read_into(channel_of(channel), s, n, buffer);
    return QZ_OK;
}

template <typename Sample>
int read_oldest(int channel, uint32_t* size, Sample* buffer) {
    int rc = check(size, buffer);
    if (rc != QZ_OK) return rc;
    uint32_t w = 0;
    rc = osc_GetWritePointer(&w);
    if (rc != QZ_OK) return rc;
    uint32_t count = limit(size);
    read_into(channel_of(channel), w + 1, count, buffer);
    return QZ_OK;
}

template <typename Sample>
int read_latest(int channel, uint32_t* size, Sample* buffer) {
    int rc = check(size, buffer);
    if (rc != QZ_OK) return rc;
    uint32_t w = 0;
    rc = osc_GetWritePointer(&w);
    if (rc != QZ_OK) return rc;
    uint32_t count = limit(size);
    // The last sample delivered is the one at the write pointer.
    read_into(channel_of(channel), w + 1 + kLength - count, count, buffer);
    return QZ_OK;
}

}  // namespace

extern "C" {

int acq_GetBufferSize(uint32_t* size) {
    if (size == nullptr) return QZ_E_UNINIT_ARGUMENT;
    *size = QZ_ACQ_BUFFER_SIZE;
    return QZ_OK;
}

int acq_GetWritePointer(uint32_t* pos) { return osc_GetWritePointer(pos); }
int acq_GetWritePointerAtTrig(uint32_t* pos) { return osc_GetWritePointerAtTrig(pos); }

uint32_t acq_GetNormalizedDataPos(uint32_t pos) { return pos & CMN_POSITION_MASK; }

int acq_GetDataRaw(int channel, uint32_t pos, uint32_t* size, int16_t* buffer) {
    return read_from(channel, pos, size, buffer);
}

int acq_GetDataV(int channel, uint32_t pos, uint32_t* size, float* buffer) {
    return read_from(channel, pos, size, buffer);
}

int acq_GetDataPosRaw(int channel, uint32_t start, uint32_t end, int16_t* buffer, uint32_t* size) {
    return read_range(channel, start, end, buffer, size);
}

int acq_GetDataPosV(int channel, uint32_t start, uint32_t end, float* buffer, uint32_t* size) {
    return read_range(channel, start, end, buffer, size);
}

int acq_GetOldestDataRaw(int channel, uint32_t* size, int16_t* buffer) { return read_oldest(channel, size, buffer); }
int acq_GetOldestDataV(int channel, uint32_t* size, float* buffer) { return read_oldest(channel, size, buffer); }
int acq_GetLatestDataRaw(int channel, uint32_t* size, int16_t* buffer) { return read_latest(channel, size, buffer); }
int acq_GetLatestDataV(int channel, uint32_t* size, float* buffer) { return read_latest(channel, size, buffer); }

int acq_GetDataRawV2(uint32_t pos, uint32_t* size, uint16_t* buffer1, uint16_t* buffer2) {
    int rc = check(size, buffer1);
    if (rc == QZ_OK && buffer2 == nullptr) rc = QZ_E_UNINIT_ARGUMENT;
    if (rc != QZ_OK) return rc;
    const volatile uint32_t* const buffers[2] = {channel_of(0).words, channel_of(1).words};
    for_each_block(buffers, pos, limit(size), [&](const uint32_t (&blocks)[2][kBlock], uint32_t n, uint32_t at) {
        uint16_t* to1 = buffer1 + at;
        uint16_t* to2 = buffer2 + at;
        // One loop per output: two outputs that might overlap would keep
        // the compiler from vectorising.
        each_of(n, [&](uint32_t i) { to1[i] = static_cast<uint16_t>(blocks[0][i] & CMN_SAMPLE_MASK); });
        each_of(n, [&](uint32_t i) { to2[i] = static_cast<uint16_t>(blocks[1][i] & CMN_SAMPLE_MASK); });
    });
    return QZ_OK;
}

int acq_GetDataV2(uint32_t pos, uint32_t* size, float* buffer1, float* buffer2) {
    int rc = check(size, buffer1);
    if (rc == QZ_OK && buffer2 == nullptr) rc = QZ_E_UNINIT_ARGUMENT;
    if (rc != QZ_OK) return rc;
    const uint32_t count = limit(size);
    const Channel a = channel_of(0);
    const Channel b = channel_of(1);
    // Both channels are copied before any conversion, so the pair comes from
    // as close to one instant as the engine allows. A position's two 14-bit
    // codes share one word of the copy: half the stores of two copies.
    uint32_t pairs[kLength];
    for_each_run(pos, count, [&](uint32_t from, uint32_t n, uint32_t at) {
        const volatile uint32_t* wa = a.words + from;
        const volatile uint32_t* wb = b.words + from;
        uint32_t* to = pairs + at;
#pragma GCC unroll 8
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t code_a = wa[i] & CMN_SAMPLE_MASK;
            to[i] = code_a | (wb[i] & CMN_SAMPLE_MASK) << kPairShift;
        }
    });
    std::lock_guard<std::mutex> hold(volt_tables_lock);
    const float* volts_a = volts_of_codes(a);
    const float* volts_b = volts_of_codes(b);
    for (uint32_t i = 0; i < count; ++i) {
        buffer1[i] = volts_a[pairs[i] & CMN_SAMPLE_MASK];
        buffer2[i] = volts_b[pairs[i] >> kPairShift];
    }
    return QZ_OK;
}

int acq_AppendLogLine(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) return -1;
    // The log lives in a world-writable directory: never follow a planted
    // link, never block on a planted FIFO, and write only to a plain file of
    // our own that has no other name.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    std::string line(text);
    line += '\n';
    // One write per line, so lines of concurrent writers do not interleave.
    size_t done = 0;
    int result = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return result;
}

void PrintLogInFile(const char* text) { acq_AppendLogLine(ACQ_LOG_PATH, text); }

}  // extern "C"
