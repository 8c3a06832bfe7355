// Acquisition buffer read-out: positions wrap around the 16384-sample
// circular buffers; samples come out as calibrated codes or volts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "acq_handler.h"
#include "calib_vinta.h"
#include "common.h"
#include "oscilloscope.h"
#include "qz.h"

namespace {

constexpr uint32_t kSampleBits = CMN_SAMPLE_BITS;
constexpr uint32_t kSampleMask = CMN_SAMPLE_MASK;

// What converting one channel's samples needs, fetched once per read-out.
struct Channel {
    const volatile uint32_t* buffer;
    int32_t offset;
    float calib_volts;
    float range;
};

Channel channel_of(int channel) {
    const int c = channel == 0 ? 0 : 1;
    int gain = QZ_GAIN_LV, mode = 1;
    acq_GetGain(c, &gain);
    acq_GetAC_DC(c, &mode);
    float range = 1.0f;
    acq_GetGainV(c, &range);
    return Channel{c == 0 ? osc_GetDataBufferChA() : osc_GetDataBufferChB(), calib_getOffset(c, gain, mode),
                   cmn_CalibFullScaleToVoltage(calib_GetFrontEndScale(c, gain, mode)), range};
}

inline int16_t to_code(const Channel& ch, uint32_t word) {
    return static_cast<int16_t>(cmn_CalibCnts(kSampleBits, word & kSampleMask, ch.offset));
}

inline float to_volts(const Channel& ch, uint32_t word) {
    return cmn_CnvCalibCntToV(kSampleBits, cmn_CalibCnts(kSampleBits, word & kSampleMask, ch.offset), ch.range,
                              ch.calib_volts, 0.0f);
}

void read_into(const Channel& ch, uint32_t pos, uint32_t count, int16_t* out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = to_code(ch, ch.buffer[(pos + i) & CMN_POSITION_MASK]);
}

void read_into(const Channel& ch, uint32_t pos, uint32_t count, float* out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = to_volts(ch, ch.buffer[(pos + i) & CMN_POSITION_MASK]);
}

uint32_t limit(uint32_t* size) {
    if (*size > QZ_ACQ_BUFFER_SIZE) *size = QZ_ACQ_BUFFER_SIZE;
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
    if (e < s) e += QZ_ACQ_BUFFER_SIZE;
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
    read_into(channel_of(channel), (w + 1 + QZ_ACQ_BUFFER_SIZE - count) & CMN_POSITION_MASK, count, buffer);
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
    const uint32_t count = limit(size);
    const volatile uint32_t* a = osc_GetDataBufferChA();
    const volatile uint32_t* b = osc_GetDataBufferChB();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t p = (pos + i) & CMN_POSITION_MASK;
        buffer1[i] = static_cast<uint16_t>(a[p] & kSampleMask);
        buffer2[i] = static_cast<uint16_t>(b[p] & kSampleMask);
    }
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
    uint32_t raw_a[QZ_ACQ_BUFFER_SIZE];
    uint32_t raw_b[QZ_ACQ_BUFFER_SIZE];
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t p = (pos + i) & CMN_POSITION_MASK;
        raw_a[i] = a.buffer[p];
        raw_b[i] = b.buffer[p];
    }
    for (uint32_t i = 0; i < count; ++i) buffer1[i] = to_volts(a, raw_a[i]);
    for (uint32_t i = 0; i < count; ++i) buffer2[i] = to_volts(b, raw_b[i]);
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
