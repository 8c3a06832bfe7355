// The sysfs GPIO line primitives. Each call opens, uses and closes one file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gpiopower.h"

namespace {

// Exactly full in the longest case: 20 characters up to the number, 9 digits, 10 for "/direction"
// and the terminating NUL make 40. A longer attribute name needs a larger size.
constexpr size_t kPathSize = 40;     // "/sys/class/gpio/gpio%d/direction" with 9 digits
constexpr size_t kNumberSize = 10;   // at most 9 digits
// The largest number that fits both buffers. A tenth digit would leave no room for the NUL in
// kNumberSize, so these three constants must change together.
constexpr int kMaxLine = 999999999;

const char kExportPath[] = "/sys/class/gpio/export";
const char kUnexportPath[] = "/sys/class/gpio/unexport";

// A number the buffers cannot hold would reach sysfs truncated, naming
// another line; such numbers are refused before anything is opened.
bool lineFits(int pin) {
    if (pin >= 0 && pin <= kMaxLine) return true;
    std::fprintf(stderr, "[qz_gpio] Nonvalid pin number %d requested\n", pin);
    return false;
}

// Takes the array by reference so that sizeof yields its 40 bytes; with a plain pointer it would
// yield the size of a pointer.
bool linePath(char (&path)[kPathSize], int pin, const char* attribute) {
    int n = std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", pin, attribute);
    // snprintf returns the length the whole text needs, without the NUL, so 39 fits and 40 already
    // means a cut path.
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

// Shared by export and unexport: writes the decimal line number to `file`.
int writeLineNumber(const char* file, int pin, bool exporting) {
    if (!lineFits(pin)) return -1;
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "[qz_gpio] Unable to to open sysfs pins value file %s for %s\n", file,
                     exporting ? "export" : "unexport");
        return -1;
    }
    char number[kNumberSize];
    int len = std::snprintf(number, sizeof number, "%d", pin);
    ssize_t written = write(fd, number, static_cast<size_t>(len));
    if (written != len) {
        if (exporting)
            std::fprintf(stderr, "[qz_gpio] Unable to write export pin %s\n", number);
        else
            std::fprintf(stderr, "[qz_gpio] Unable to write unexport pin\n");
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

}  // namespace

extern "C" {

int gpio_export(int pin) { return writeLineNumber(kExportPath, pin, true); }

int gpio_unexport(int pin) { return writeLineNumber(kUnexportPath, pin, false); }

int gpio_pin_direction(int pin, int direction) {
    char path[kPathSize];
    if (!lineFits(pin) || !linePath(path, pin, "direction")) return -1;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr,
                     "[qz_gpio] Unable to to open sysfs pins value file %s for writing direction\n",
                     path);
        return -1;
    }
    // Chosen after the open, so a bad direction gives -1 on a line that is not exported, but 0 on
    // an exported one, with nothing written.
    const char* text = direction == 0 ? "in" : direction == 1 ? "out" : nullptr;
    if (text == nullptr) {
        std::fprintf(stderr, "[qz_gpio] Nonvalid pin direction requested\n");
        close(fd);
        return 0;
    }
    size_t len = std::strlen(text);
    if (write(fd, text, len) != static_cast<ssize_t>(len)) {
        std::fprintf(stderr, "[qz_gpio] Unable to write direction value\n");
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

// The value file exists only while the line is exported, and the kernel refuses a level for an
// input, so gpio_export and gpio_pin_direction come first.
int gpio_write(int pin, int value) {
    char path[kPathSize];
    if (!lineFits(pin) || !linePath(path, pin, "value")) return -1;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "[qz_gpio] Unable to to open sysfs pins value file %s for writing\n",
                     path);
        return -1;
    }
    if (value != 0 && value != 1) {
        std::fprintf(stderr, "[qz_gpio] Nonvalid pin value requested\n");
        close(fd);
        return 0;
    }
    // sysfs takes the level as text, so the character is sent, not the number.
    const char digit = value ? '1' : '0';
    if (write(fd, &digit, 1) != 1) {
        std::fprintf(stderr, "[qz_gpio] Unable to write value\n");
        close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

int gpio_read(int pin) {
    char path[kPathSize];
    if (!lineFits(pin) || !linePath(path, pin, "value")) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr,
                     "[qz_gpio] Unable to open gpio sysfs pin value file %s for reading\n", path);
        return -1;
    }
    // One byte more than is read and zeroed beforehand, so the text stays terminated and the loop
    // below stops.
    char text[4] = {0};
    if (read(fd, text, 3) < 0) {
        std::fprintf(stderr, "[qz_gpio] Unable to read value\n");
        close(fd);
        return -1;
    }
    close(fd);
    // The leading decimal number; sysfs ends the text with a newline.
    int value = 0;
    // For "1\n" the first pass gives 0 * 10 + 1 = 1 and the newline ends the loop.
    for (const char* c = text; *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
    return value;
}

}  // extern "C"
