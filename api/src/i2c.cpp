/*
 * Runs single SMBus transfers through the I2C_SMBUS ioctl of i2c-dev. Each public function builds
 * an Exchange on its stack, which takes the shared mutex, opens the node and selects the address;
 * the destructor undoes this on every return path. Callers test ready() before they touch the bus,
 * and the writes also call probe(). Payloads travel in the kernel's i2c_smbus_data union, whose
 * member must match the size code passed with it.
 */
#include "i2c.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Statically initialised, so no set-up call is needed. It is not recursive: a thread that already
// holds it must not call the functions below.
pthread_mutex_t i2c_mutex = PTHREAD_MUTEX_INITIALIZER;

static int i2c_smbus_access(int file, uint8_t read_write, uint8_t command, uint32_t size,
                            union i2c_smbus_data* data) {
    struct i2c_smbus_ioctl_data args;
    args.read_write = read_write;
    args.command = command;
    args.size = size;
    args.data = data;
    return ioctl(file, I2C_SMBUS, &args);
}

// Returns an int so that a register holding 0xFF (255) stays distinct from the failure value -1.
static int i2c_smbus_read_byte_data(int file, uint8_t command) {
    union i2c_smbus_data data;
    if (i2c_smbus_access(file, I2C_SMBUS_READ, command, I2C_SMBUS_BYTE_DATA, &data) != 0) return -1;
    return data.byte;
}

namespace {

// Diagnostics go out at once: a program that dies later must not lose them.
void say(const char* line) {
    fputs(line, stdout);
    fflush(stdout);
}

// One exchange: the lock is held and the node open for the object's life.
class Exchange {
public:
    // A failure returns normally instead of throwing, so the destructor still runs and releases
    // the lock; file_ at -1 is what marks the failure.
    Exchange(const char* node, int address, uint8_t force) {
        pthread_mutex_lock(&i2c_mutex);
        file_ = node ? open(node, O_RDWR | O_CLOEXEC) : (errno = EFAULT, -1);
        if (file_ < 0) {
            // Saved first, because printf may change errno before strerror reads it.
            int err = errno;
            printf("[qz_i2c] Unable to open device node ERROR: %d: %s\n", err, strerror(err));
            fflush(stdout);
            return;
        }
        // Passed as a long: the kernel takes the argument as an unsigned long.
        if (ioctl(file_, force ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<long>(address)) < 0) {
            say("[qz_i2c] Could not set I2C_SLAVE.\n");
            close_node();
        }
    }
    // Closes before unlocking, so the next exchange cannot begin while this node is still open.
    ~Exchange() {
        close_node();
        pthread_mutex_unlock(&i2c_mutex);
    }
    // A copy would close the same descriptor and unlock the mutex a second time.
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    bool ready() const { return file_ >= 0; }
    int file() const { return file_; }
    // Resetting file_ makes a second call harmless, so functions may close early and leave the
    // destructor to run as usual.
    void close_node() {
        if (file_ >= 0) close(file_);
        file_ = -1;
    }

    // The write functions check that the device answers a byte read first.
    bool probe(uint8_t reg) {
        if (i2c_smbus_read_byte_data(file_, reg) >= 0) return true;
        say("[qz_i2c] I2C Read operation failed.\n");
        return false;
    }
    int write(uint8_t command, uint32_t size, union i2c_smbus_data* data) {
        if (i2c_smbus_access(file_, I2C_SMBUS_WRITE, command, size, data) >= 0) return 0;
        say("[qz_i2c] I2C Write Operation failed.\n");
        return -1;
    }

private:
    int file_ = -1;
};

int read_failed() {
    say("[qz_i2c] I2C Read operation failed.\n");
    return -1;
}

}  // namespace

int write_to_i2c(const char* node, int address, int reg, uint8_t value, uint8_t force) {
    Exchange x(node, address, force);
    // The order matters: probe() needs an open descriptor. The cast keeps the low byte, so reg
    // 0x102 addresses register 0x02.
    if (!x.ready() || !x.probe(static_cast<uint8_t>(reg))) return -1;
    union i2c_smbus_data data;
    data.byte = value;
    return x.write(static_cast<uint8_t>(reg), I2C_SMBUS_BYTE_DATA, &data);
}

int write_to_i2c_word(const char* node, int address, int reg, uint16_t value, uint8_t force) {
    Exchange x(node, address, force);
    if (!x.ready() || !x.probe(static_cast<uint8_t>(reg))) return -1;
    union i2c_smbus_data data;
    // SMBus sends the low byte first: 0x1234 goes out as 0x34, then 0x12.
    data.word = value;
    return x.write(static_cast<uint8_t>(reg), I2C_SMBUS_WORD_DATA, &data);
}

int read_from_i2c(const char* node, int address, int reg, uint8_t* value, uint8_t force) {
    if (!value) return -1;
    Exchange x(node, address, force);
    if (!x.ready()) return -1;
    int byte = i2c_smbus_read_byte_data(x.file(), static_cast<uint8_t>(reg));
    if (byte < 0) return read_failed();
    x.close_node();
    *value = static_cast<uint8_t>(byte);
    return 0;
}

int read_from_i2c_command(const char* node, int address, uint8_t* value, uint8_t force) {
    if (!value) return -1;
    Exchange x(node, address, force);
    if (!x.ready()) return -1;
    union i2c_smbus_data data;
    // A plain byte read sends no command code, so the 0 is only a filler.
    if (i2c_smbus_access(x.file(), I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &data) != 0) return read_failed();
    x.close_node();
    *value = data.byte;
    return 0;
}

int write_to_i2c_command(const char* node, int address, uint8_t command, uint8_t force) {
    Exchange x(node, address, force);
    if (!x.ready() || !x.probe(command)) return -1;
    // In a byte write the command itself is the whole payload, hence no data union.
    return x.write(command, I2C_SMBUS_BYTE, nullptr);
}

int write_to_i2c_buffer(const char* node, int address, int reg, const uint8_t* bytes,
                        uint8_t count, uint8_t force) {
    if (!bytes && count > 0) return -1;
    Exchange x(node, address, force);
    if (!x.ready() || !x.probe(static_cast<uint8_t>(reg))) return -1;
    union i2c_smbus_data data;
    // A count of 40 sends the first 32 bytes and still returns 0.
    uint8_t n = count < I2C_BLOCK_MAX ? count : I2C_BLOCK_MAX;
    data.block[0] = n;
    if (n > 0) memcpy(&data.block[1], bytes, n);
    return x.write(static_cast<uint8_t>(reg), I2C_SMBUS_BLOCK_DATA, &data);
}

int read_to_i2c_buffer(const char* node, int address, int reg, uint8_t* buffer, uint8_t force) {
    if (!buffer) return -1;
    Exchange x(node, address, force);
    if (!x.ready()) return -1;
    union i2c_smbus_data data;
    // For this transfer type the first byte tells the kernel how many bytes to read; the data
    // comes back from block[1] on.
    data.block[0] = I2C_READ_BUFFER_LEN;
    if (i2c_smbus_access(x.file(), I2C_SMBUS_READ, static_cast<uint8_t>(reg), I2C_SMBUS_I2C_BLOCK_DATA,
                         &data) != 0)
        return read_failed();
    x.close_node();
    // The caller's buffer holds the requested length only: never copy more,
    // whatever count comes back.
    uint8_t n = data.block[0] < I2C_READ_BUFFER_LEN ? data.block[0] : I2C_READ_BUFFER_LEN;
    // When fewer than six bytes come back, the rest of the caller's buffer keeps its old contents,
    // so callers must use the returned count.
    memcpy(buffer, &data.block[1], n);
    return n;
}
