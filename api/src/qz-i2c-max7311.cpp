#include "qz-i2c-max7311.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <initializer_list>

#include "i2c.h"

int g_sleep_time = 50000;

namespace {

const uint8_t kPulseState0 = 0xAA;  // the higher-numbered line of each pair
const uint8_t kPulseState1 = 0x55;  // the lower-numbered line
const int kMaxSleepMs = 2147483;    // the largest pulse that fits in microseconds
const int kReleaseAttempts = 3;
const long kReleaseRetryPauseNs = 1000000;  // 1 ms for the bus to recover

// A mask addresses one port: its output register and the byte mask in it.
// A mask that spans both ports or names lines above P15 has no port.
bool port_of(uint32_t mask, uint8_t* reg, uint8_t* byte_mask) {
    if (mask <= 0xFF) {
        *reg = MAX7311_OUTPUT_PORT1;
        *byte_mask = static_cast<uint8_t>(mask);
        return true;
    }
    if (mask <= 0xFFFF && (mask & 0xFF) == 0) {
        *reg = MAX7311_OUTPUT_PORT2;
        *byte_mask = static_cast<uint8_t>(mask >> 8);
        return true;
    }
    return false;
}

void sleep_resumed(struct timespec left) {
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The whole pulse, resumed when a signal interrupts it.
void pulse_sleep() {
    if (g_sleep_time <= 0) return;
    sleep_resumed({g_sleep_time / 1000000, (g_sleep_time % 1000000) * 1000L});
}

// Holds back the signals that end a process, on the calling thread, while a
// coil is driven: a pulse cut short by one would leave its line high. They
// act once the mask is restored, after the release.
class TerminationDeferred {
public:
    TerminationDeferred() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~TerminationDeferred() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    TerminationDeferred(const TerminationDeferred&) = delete;
    TerminationDeferred& operator=(const TerminationDeferred&) = delete;

private:
    sigset_t saved_;
};

// The relay has moved but its coil stays powered: the callers see a failed
// switch; the line is told here, beside the bus's own messages.
void report_left_driven(uint32_t mask, int state) {
    // The pulse pattern on both ports; a pair's mask keeps one line of it.
    const uint32_t pattern = (state == 0 ? kPulseState0 : kPulseState1) * 0x0101u;
    const int line = __builtin_ctz(mask & pattern);
    printf("[qz_i2c] MAX7311 line P%d left driven: its release failed %d times.\n", line, kReleaseAttempts);
}

int front_end_switch(int channel, int state, uint32_t mask_ch1, uint32_t mask_ch2) {
    if (channel != 1 && channel != 2) return -1;
    uint32_t mask = channel == 1 ? mask_ch1 : mask_ch2;
    TerminationDeferred deferred;
    if (setPIN_GROUP(mask, state) == -1) return -1;
    pulse_sleep();
    // A bus that failed once may take the release a moment later.
    for (int attempt = 1; setPIN_GROUP(mask, -1) == -1; ++attempt) {
        if (attempt == kReleaseAttempts) {
            if (state == 0 || state == 1) report_left_driven(mask, state);
            return -1;
        }
        sleep_resumed({0, kReleaseRetryPauseNs});
    }
    return 0;
}

}  // namespace

int initController(const char* node, int address) {
    TerminationDeferred deferred;
    bool ok = true;
    ok &= write_to_i2c(node, address, MAX7311_OUTPUT_PORT1, kPulseState0, 0) == 0;
    ok &= write_to_i2c(node, address, MAX7311_OUTPUT_PORT2, kPulseState0, 0) == 0;
    pulse_sleep();
    const uint8_t regs[] = {MAX7311_OUTPUT_PORT1, MAX7311_OUTPUT_PORT2, MAX7311_CONFIG_PORT1,
                            MAX7311_CONFIG_PORT2};
    for (uint8_t reg : regs) ok &= write_to_i2c(node, address, reg, 0x00, 0) == 0;
    for (uint8_t reg : regs) {
        uint8_t value = 0;
        ok &= read_from_i2c(node, address, reg, &value, 0) == 0 && value == 0;
    }
    return ok ? 1 : 0;
}

int initControllerDefault(void) { return initController(MAX7311_NODE, MAX7311_ADDRESS); }

int setPIN_EX(const char* node, int address, uint32_t mask, int value) {
    uint8_t reg, bits;
    if (!port_of(mask, &reg, &bits)) return -1;
    uint8_t current = 0;
    if (read_from_i2c(node, address, reg, &current, 0) == -1) return -1;
    uint8_t next = value ? static_cast<uint8_t>(current | bits) : static_cast<uint8_t>(current & ~bits);
    return write_to_i2c(node, address, reg, next, 0) == -1 ? -1 : 0;
}

int setPIN(uint32_t mask, int value) { return setPIN_EX(MAX7311_NODE, MAX7311_ADDRESS, mask, value); }

int getPIN_EX(const char* node, int address, uint32_t mask) {
    uint8_t reg, bits;
    if (!port_of(mask, &reg, &bits)) return -1;
    uint8_t current = 0;
    if (read_from_i2c(node, address, reg, &current, 0) == -1) return -1;
    return (current & bits) ? 1 : 0;
}

int getPIN(uint32_t mask) { return getPIN_EX(MAX7311_NODE, MAX7311_ADDRESS, mask); }

int setPIN_GROUP_EX(const char* node, int address, uint32_t mask, int state) {
    uint8_t reg, bits;
    if (!port_of(mask, &reg, &bits)) return -1;
    uint8_t current = 0;
    if (read_from_i2c(node, address, reg, &current, 0) == -1) return -1;
    uint8_t pattern = state == 0 ? kPulseState0 : state == 1 ? kPulseState1 : 0x00;
    uint8_t next = static_cast<uint8_t>((current & ~bits) | (bits & pattern));
    return write_to_i2c(node, address, reg, next, 0) == -1 ? -1 : 0;
}

int setPIN_GROUP(uint32_t mask, int state) {
    return setPIN_GROUP_EX(MAX7311_NODE, MAX7311_ADDRESS, mask, state);
}

int setSleepTime(int milliseconds) {
    if (milliseconds < 0 || milliseconds > kMaxSleepMs) return -1;
    g_sleep_time = milliseconds * 1000;
    return 0;
}

int qz_initController(void) { return initControllerDefault(); }

int qz_setAC_DC(int channel, int state) {
    return front_end_switch(channel, state, MAX7311_AC_DC_CH1, MAX7311_AC_DC_CH2);
}

int qz_setAttenuator(int channel, int state) {
    return front_end_switch(channel, state, MAX7311_ATTENUATOR_CH1, MAX7311_ATTENUATOR_CH2);
}

int qz_setGainOut(int channel, int state) {
    return front_end_switch(channel, state, MAX7311_GAIN_OUT_CH1, MAX7311_GAIN_OUT_CH2);
}

int qz_setSleepTime(int milliseconds) { return setSleepTime(milliseconds); }
