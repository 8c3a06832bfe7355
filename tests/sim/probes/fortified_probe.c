/* Built with fortification and 64-bit file offsets and times, so the
 * compiler emits __open_2, __read_chk, __pread64_chk, open64, fopen64 and
 * mmap64 (and, on 32-bit boards, __nanosleep64 and __ioctl_time64). Prints
 * what it sees of the emulated board, one fact a line. */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

int main(int argc, char** argv) {
    int flags = argc > 5 ? O_RDONLY | O_CLOEXEC : O_RDONLY; /* not a constant: __open_2 */
    (void)argv;
    int fd = open("/sys/bus/i2c/devices/0-0050/eeprom", flags);
    char head[4];
    ssize_t n = read(fd, head, sizeof head);
    printf("read %zd %.4s\n", n, head);
    unsigned char rec[8];
    n = pread(fd, rec, sizeof rec, 8190);
    printf("pread-at-end %zd\n", n);
    close(fd);
    FILE* f = fopen("/sys/bus/i2c/devices/0-0050/eeprom", "r");
    printf("fopen %s\n", f ? "ok" : "failed");
    if (f) fclose(f);
    int u = open("/dev/uio/api", O_RDWR | O_SYNC);
    volatile uint32_t* hk = mmap(NULL, 0x44, PROT_READ | PROT_WRITE, MAP_SHARED, u, 0);
    printf("id 0x%08X\n", hk == MAP_FAILED ? 0u : hk[0]);
    if (hk != MAP_FAILED) munmap((void*)hk, 0x44);
    close(u);
    struct timespec ts = {2, 0};
    printf("nanosleep %d\n", nanosleep(&ts, NULL));
    int bus = open("/dev/i2c-0", O_RDWR);
    printf("i2c-slave %d\n", ioctl(bus, I2C_SLAVE, 0x20));
    close(bus);
    return 0;
}
