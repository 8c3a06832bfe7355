// Acquisition buffer read-out: positions wrap around the circular buffers;
// samples come out as calibrated codes or volts. Each read-out reads the
// buffer as at most two contiguous runs and converts them with settings
// fetched once.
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
    // Read as plain memory, each word once, so the loops can be vectorised;
    // the engine may be writing while a read-out runs, as it always could.
    const uint32_t* words;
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
    const volatile uint32_t* buffer = c == 0 ? osc_GetDataBufferChA() : osc_GetDataBufferChB();
    return Channel{c, const_cast<const uint32_t*>(buffer),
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

void read_into(const Channel& ch, uint32_t pos, uint32_t count, int16_t* out) {
    const uint32_t* words = ch.words;
    const int32_t offset = bounded_offset(ch.settings.offset);
    for_each_run(pos, count, [&](uint32_t from, uint32_t n, uint32_t at) {
        for (uint32_t i = 0; i < n; ++i) out[at + i] = calibrated_code(words[from + i], offset);
    });
}

void convert(const float* volts, const uint32_t* words, uint32_t n, float* out) {
    for (uint32_t i = 0; i < n; ++i) out[i] = volts[words[i] & CMN_SAMPLE_MASK];
}

void read_into(const Channel& ch, uint32_t pos, uint32_t count, float* out) {
    std::lock_guard<std::mutex> hold(volt_tables_lock);
    const float* volts = volts_of_codes(ch);
    for_each_run(pos, count, [&](uint32_t from, uint32_t n, uint32_t at) {
        convert(volts, ch.words + from, n, out + at);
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
    const Channel a = channel_of(0);
    const Channel b = channel_of(1);
    for_each_run(pos, limit(size), [&](uint32_t from, uint32_t n, uint32_t at) {
        for (uint32_t i = 0; i < n; ++i) {
            buffer1[at + i] = static_cast<uint16_t>(a.words[from + i] & CMN_SAMPLE_MASK);
            buffer2[at + i] = static_cast<uint16_t>(b.words[from + i] & CMN_SAMPLE_MASK);
        }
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
    // as close to one instant as the engine allows.
    uint32_t raw_a[kLength];
    uint32_t raw_b[kLength];
    for_each_run(pos, count, [&](uint32_t from, uint32_t n, uint32_t at) {
        for (uint32_t i = 0; i < n; ++i) {
            raw_a[at + i] = a.words[from + i];
            raw_b[at + i] = b.words[from + i];
        }
    });
    std::lock_guard<std::mutex> hold(volt_tables_lock);
    convert(volts_of_codes(a), raw_a, count, buffer1);
    convert(volts_of_codes(b), raw_b, count, buffer2);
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
