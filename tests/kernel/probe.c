/* One table of device operations, run against the kernel's drivers in a
 * virtual machine and against the emulated board under qz-sim run.
 *
 *   probe DESCRIPTION
 *
 * DESCRIPTION is a file of "key value" lines naming where this environment
 * keeps each device (node paths, addresses, line numbers, sizes); the table
 * refers to them as $key. Each probe prints one line:
 *
 *   ID RESULT ERRNO DATA
 *
 * RESULT is the call's return value ("open" when the open before it failed),
 * or the $key expression a probe compares it with when they are equal; ERRNO
 * is the errno name or "-"; DATA is what a read returned ("-" for none). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

enum op {
    OPEN,    /* slot path flags */
    CLOSE,   /* slot */
    READ,    /* slot count */
    WRITE,   /* slot text */
    PREAD,   /* slot offset count */
    PWRITE,  /* slot offset text */
    LSEEK,   /* slot offset whence */
    PUT,     /* path text: open for writing, write, close (a sysfs store) */
    GET,     /* path count: open for reading, read, close (a sysfs show) */
    IOCTL,   /* slot request argument (an integer) */
    FUNCS,   /* slot: I2C_FUNCS */
    SMBUS,   /* slot read_write size command data */
    RDWR,    /* slot message list */
    MMAP,    /* slot length map-number prot flags; unmapped again */
    FREAD,   /* path offset count: fopen "r", fseek, fread */
    FWRITE,  /* path offset text: fopen "w+", fseek, fwrite */
    READ_WAIT, /* slot count: a read given a second before an alarm ends it (EINTR when it blocks) */
    CHIP_INFO, /* slot: GPIO_GET_CHIPINFO_IOCTL */
    LINE_INFO, /* slot abi offset [watch]: line info (v1 or v2), or a watch of it */
    UNWATCH,   /* slot offset */
    LINE_REQ,  /* slot abi offsets flags [values]: a request (v1 handle, v1 event, v2); its fd goes to S_LINE */
    LINE_GET,  /* slot abi [mask] */
    LINE_SET,  /* slot abi values [mask] */
    LINE_CONF, /* slot abi flags [values] */
    EVENTS,    /* slot abi count: read events (their kinds and offsets; timestamps differ by nature) */
    CHANGES,   /* slot abi: read line info changes */
    NONBLOCK,  /* slot: O_NONBLOCK set with fcntl */
    DRIVE,     /* offset level: the line's input driven from outside */
    POLL,      /* slot timeout-ms [pri]: poll for input, priority, output and normal data (or priority and error only); revents */
    EPOLL,     /* slot: added to a new epoll instance for input, priority and output, then a wait without waiting; events */
};

/* Descriptor slots, one per device family and a second for files held open. */
enum slot { S_I2C, S_EEPROM, S_UIO, S_UIO_OTHER, S_GPIO, S_HELD, S_CHIP, S_LINE, SLOTS };

struct probe {
    const char* id;
    enum op op;
    enum slot slot;
    /* Arguments; the one that starts with "=" is the expression the result
     * is printed as when it equals it. */
    const char* arg[5];
};

#define GPIO_DIR "/sys/class/gpio/"
#define LINE GPIO_DIR "gpio$gpio.line/"
#define CHIP GPIO_DIR "gpiochip$gpio.base/"
#define PAGE "4096"
#define UIO_CLASS "/sys/class/uio/uio0/"

/* SMBUS data: "-" a null pointer, "b=N" a byte, "w=N" a word, "blk=N:N:..."
 * a block whose first number is its count (the length of an I2C block
 * read). RDWR messages: "none" a null list, "count=N" N empty messages,
 * otherwise "w:ADDR:BYTE" or "r:ADDR:LENGTH" separated by blanks. Texts
 * written are "x:" and hex digits for bytes, else the text itself. */
static const struct probe table[] = {
    /* I2C: the node and its address selection */
    {"i2c.open.absent-bus", OPEN, S_HELD, {"$i2c.nobus", "rdwr"}},
    {"i2c.open", OPEN, S_I2C, {"$i2c", "rdwr"}},
    {"i2c.lseek", LSEEK, S_I2C, {"0", "set"}},
    {"i2c.epoll", EPOLL, S_I2C, {NULL}},
    {"i2c.ioctl.unknown", IOCTL, S_I2C, {"0x0799", "0"}},
    {"i2c.funcs", FUNCS, S_I2C, {NULL}},
    {"i2c.slave.0x80", IOCTL, S_I2C, {"I2C_SLAVE", "0x80"}},
    {"i2c.slave.-1", IOCTL, S_I2C, {"I2C_SLAVE", "-1"}},
    {"i2c.slave-force.0x80", IOCTL, S_I2C, {"I2C_SLAVE_FORCE", "0x80"}},
    {"i2c.slave.0x00", IOCTL, S_I2C, {"I2C_SLAVE", "0"}},
    {"i2c.slave.0x7f", IOCTL, S_I2C, {"I2C_SLAVE", "0x7f"}},
    {"i2c.slave.held", IOCTL, S_I2C, {"I2C_SLAVE", "$i2c.held"}},
    {"i2c.slave-force.held", IOCTL, S_I2C, {"I2C_SLAVE_FORCE", "$i2c.held"}},
    {"i2c.tenbit.on", IOCTL, S_I2C, {"I2C_TENBIT", "1"}},
    {"i2c.tenbit.slave.0x3ff", IOCTL, S_I2C, {"I2C_SLAVE", "0x3ff"}},
    {"i2c.tenbit.slave.0x400", IOCTL, S_I2C, {"I2C_SLAVE", "0x400"}},
    {"i2c.tenbit.off", IOCTL, S_I2C, {"I2C_TENBIT", "0"}},
    {"i2c.pec.on", IOCTL, S_I2C, {"I2C_PEC", "1"}},
    {"i2c.pec.off", IOCTL, S_I2C, {"I2C_PEC", "0"}},
    {"i2c.retries", IOCTL, S_I2C, {"I2C_RETRIES", "2"}},
    {"i2c.timeout", IOCTL, S_I2C, {"I2C_TIMEOUT", "10"}},
    {"i2c.timeout.huge", IOCTL, S_I2C, {"I2C_TIMEOUT", "0x80000000"}},
    {"i2c.slave.chip", IOCTL, S_I2C, {"I2C_SLAVE", "$i2c.chip"}},
    /* I2C: SMBus transfers with a register chip */
    {"i2c.smbus.quick", SMBUS, S_I2C, {"0", "0", "0", "-"}},
    {"i2c.smbus.byte-data.write", SMBUS, S_I2C, {"0", "2", "0x10", "b=0x5a"}},
    {"i2c.smbus.byte-data.read", SMBUS, S_I2C, {"1", "2", "0x10", "b=0"}},
    {"i2c.smbus.byte.read-next", SMBUS, S_I2C, {"1", "1", "0", "b=0"}},
    {"i2c.smbus.byte.write", SMBUS, S_I2C, {"0", "1", "0x10", "-"}},
    {"i2c.smbus.byte.read", SMBUS, S_I2C, {"1", "1", "0", "b=0"}},
    {"i2c.smbus.word.write", SMBUS, S_I2C, {"0", "3", "0x20", "w=0x3412"}},
    {"i2c.smbus.word.read", SMBUS, S_I2C, {"1", "3", "0x20", "w=0"}},
    {"i2c.smbus.word.read-low", SMBUS, S_I2C, {"1", "2", "0x20", "b=0"}},
    {"i2c.smbus.block.write", SMBUS, S_I2C, {"0", "5", "0x30", "blk=3:0x11:0x22:0x33"}},
    {"i2c.smbus.block.read", SMBUS, S_I2C, {"1", "5", "0x30", "blk=0"}},
    {"i2c.smbus.block.write-empty", SMBUS, S_I2C, {"0", "5", "0x30", "blk=0"}},
    {"i2c.smbus.block.write-33", SMBUS, S_I2C, {"0", "5", "0x30", "blk=33"}},
    {"i2c.smbus.i2c-block.write", SMBUS, S_I2C, {"0", "8", "0x40", "blk=4:0xa1:0xa2:0xa3:0xa4"}},
    {"i2c.smbus.i2c-block.read", SMBUS, S_I2C, {"1", "8", "0x40", "blk=4"}},
    {"i2c.smbus.i2c-block.read-6", SMBUS, S_I2C, {"1", "8", "0x3e", "blk=6"}},
    {"i2c.smbus.i2c-block.read-33", SMBUS, S_I2C, {"1", "8", "0x40", "blk=33"}},
    {"i2c.smbus.i2c-block-broken.read", SMBUS, S_I2C, {"1", "6", "0x40", "blk=0"}},
    {"i2c.smbus.proc-call", SMBUS, S_I2C, {"0", "4", "0x20", "w=0x3412"}},
    {"i2c.smbus.block-proc-call", SMBUS, S_I2C, {"0", "7", "0x30", "blk=1:0x11"}},
    {"i2c.smbus.size-9", SMBUS, S_I2C, {"1", "9", "0", "b=0"}},
    {"i2c.smbus.size-99", SMBUS, S_I2C, {"1", "99", "0", "b=0"}},
    {"i2c.smbus.read-write-2", SMBUS, S_I2C, {"2", "2", "0x10", "b=0"}},
    {"i2c.smbus.null-data.byte-data", SMBUS, S_I2C, {"1", "2", "0x10", "-"}},
    {"i2c.smbus.null-data.byte-write", SMBUS, S_I2C, {"0", "1", "0x10", "-"}},
    {"i2c.smbus.null-data.quick", SMBUS, S_I2C, {"1", "0", "0", "-"}},
    /* I2C: plain messages */
    {"i2c.rdwr.null", RDWR, S_I2C, {"none"}},
    {"i2c.rdwr.zero", RDWR, S_I2C, {"count=0"}},
    {"i2c.rdwr.43", RDWR, S_I2C, {"count=43"}},
    {"i2c.rdwr.8193", RDWR, S_I2C, {"r:$i2c.chip:8193"}},
    {"i2c.rdwr.write-read", RDWR, S_I2C, {"w:$i2c.chip:0x10 r:$i2c.chip:1"}},
    {"i2c.write", WRITE, S_I2C, {"\x10"}},
    {"i2c.read", READ, S_I2C, {"1"}},
    /* I2C: an address where nothing answers */
    {"i2c.slave.absent", IOCTL, S_I2C, {"I2C_SLAVE", "$i2c.absent"}},
    {"i2c.absent.quick", SMBUS, S_I2C, {"0", "0", "0", "-"}},
    {"i2c.absent.byte-data.read", SMBUS, S_I2C, {"1", "2", "0", "b=0"}},
    {"i2c.absent.byte-data.write", SMBUS, S_I2C, {"0", "2", "0", "b=1"}},
    {"i2c.close", CLOSE, S_I2C, {NULL}},
    /* I2C: what the open's mode allows (the VFS answers before the driver) */
    {"i2c.open.read-only", OPEN, S_I2C, {"$i2c", "rdonly"}},
    {"i2c.write.read-only", WRITE, S_I2C, {"\x10"}},
    {"i2c.close.read-only", CLOSE, S_I2C, {NULL}},
    {"i2c.open.write-only", OPEN, S_I2C, {"$i2c", "wronly"}},
    {"i2c.read.write-only", READ, S_I2C, {"1"}},
    {"i2c.close.write-only", CLOSE, S_I2C, {NULL}},

    /* EEPROM attribute */
    {"eeprom.open", OPEN, S_EEPROM, {"$eeprom", "rdwr"}},
    {"eeprom.lseek.end", LSEEK, S_EEPROM, {"0", "end", "=$eeprom.size"}},
    {"eeprom.lseek.past-end", LSEEK, S_EEPROM, {"$eeprom.size+10", "set", "=$eeprom.size+10"}},
    {"eeprom.lseek.negative", LSEEK, S_EEPROM, {"-1", "set"}},
    {"eeprom.pwrite.start", PWRITE, S_EEPROM, {"0", "\xa5\x5a\x01\x02"}},
    {"eeprom.pread.start", PREAD, S_EEPROM, {"0", "4"}},
    {"eeprom.pwrite.across-end", PWRITE, S_EEPROM, {"$eeprom.size-4", "\x11\x22\x33\x44\x55\x66\x77\x88"}},
    {"eeprom.pread.across-end", PREAD, S_EEPROM, {"$eeprom.size-4", "8"}},
    {"eeprom.pwrite.at-end", PWRITE, S_EEPROM, {"$eeprom.size", "\x01"}},
    {"eeprom.pwrite.past-end", PWRITE, S_EEPROM, {"$eeprom.size+100", "\x01"}},
    {"eeprom.pwrite.empty", PWRITE, S_EEPROM, {"0", ""}},
    {"eeprom.pwrite.empty-at-end", PWRITE, S_EEPROM, {"$eeprom.size", ""}},
    {"eeprom.pread.at-end", PREAD, S_EEPROM, {"$eeprom.size", "4"}},
    {"eeprom.pread.past-end", PREAD, S_EEPROM, {"$eeprom.size+100", "4"}},
    {"eeprom.pread.empty", PREAD, S_EEPROM, {"0", "0"}},
    {"eeprom.lseek.near-end", LSEEK, S_EEPROM, {"$eeprom.size-2", "set", "=$eeprom.size-2"}},
    {"eeprom.read.near-end", READ, S_EEPROM, {"4"}},
    {"eeprom.read.after-end", READ, S_EEPROM, {"4"}},
    {"eeprom.lseek.cur", LSEEK, S_EEPROM, {"0", "cur", "=$eeprom.size"}},
    {"eeprom.close", CLOSE, S_EEPROM, {NULL}},
    {"eeprom.open.truncate", OPEN, S_EEPROM, {"$eeprom", "wronly-trunc"}},
    {"eeprom.close.truncate", CLOSE, S_EEPROM, {NULL}},
    {"eeprom.open.read-only", OPEN, S_EEPROM, {"$eeprom", "rdonly"}},
    {"eeprom.pread.after-truncate", PREAD, S_EEPROM, {"0", "4"}},
    {"eeprom.write.read-only", WRITE, S_EEPROM, {"\x01"}},
    {"eeprom.close.read-only", CLOSE, S_EEPROM, {NULL}},
    {"eeprom.fwrite.record", FWRITE, S_HELD, {"$eeprom", "8", "\x10\x20\x30\x40"}},
    {"eeprom.fread.record", FREAD, S_HELD, {"$eeprom", "8", "4"}},
    {"eeprom.fread.past-end", FREAD, S_HELD, {"$eeprom", "$eeprom.size-2", "4"}},
    {"eeprom.open.create", OPEN, S_HELD, {"$eeprom.dir/new", "wronly-create"}},

    /* sysfs GPIO */
    {"gpio.export.read", GET, S_HELD, {GPIO_DIR "export", "16"}},
    {"gpio.export.open-rdwr", OPEN, S_HELD, {GPIO_DIR "export", "rdwr"}},
    {"gpio.unexport.read", GET, S_HELD, {GPIO_DIR "unexport", "16"}},
    {"gpio.unexport.not-exported", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    {"gpio.value.not-exported", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.export.again", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.export.below-base", PUT, S_HELD, {GPIO_DIR "export", "$gpio.below"}},
    {"gpio.export.past-last", PUT, S_HELD, {GPIO_DIR "export", "$gpio.past"}},
    {"gpio.export.word", PUT, S_HELD, {GPIO_DIR "export", "abc"}},
    {"gpio.export.minus-1", PUT, S_HELD, {GPIO_DIR "export", "-1"}},
    {"gpio.export.empty", PUT, S_HELD, {GPIO_DIR "export", ""}},
    {"gpio.export.newline", PUT, S_HELD, {GPIO_DIR "export", "\n"}},
    {"gpio.export.huge", PUT, S_HELD, {GPIO_DIR "export", "99999999999999999999"}},
    {"gpio.export.leading-blank", PUT, S_HELD, {GPIO_DIR "export", " $gpio.line2"}},
    {"gpio.export.trailing-blank", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line2 "}},
    {"gpio.export.hex", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line2.hex"}},
    {"gpio.unexport.hex-exported", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line2\n"}},
    {"gpio.export.plus", PUT, S_HELD, {GPIO_DIR "export", "+$gpio.line2"}},
    {"gpio.unexport.plus-exported", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line2"}},
    {"gpio.direction.initial", GET, S_HELD, {LINE "direction", "8"}},
    {"gpio.value.initial", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.value.write-input", PUT, S_HELD, {LINE "value", "1"}},
    {"gpio.value.word-input", PUT, S_HELD, {LINE "value", "abc"}},
    {"gpio.direction.word", PUT, S_HELD, {LINE "direction", "bogus"}},
    {"gpio.direction.empty", PUT, S_HELD, {LINE "direction", ""}},
    {"gpio.direction.out", PUT, S_HELD, {LINE "direction", "out"}},
    {"gpio.direction.read-out", GET, S_HELD, {LINE "direction", "8"}},
    {"gpio.value.out-start", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.value.1", PUT, S_HELD, {LINE "value", "1"}},
    {"gpio.value.read-1", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.value.0", PUT, S_HELD, {LINE "value", "0"}},
    {"gpio.value.2", PUT, S_HELD, {LINE "value", "2"}},
    {"gpio.value.read-2", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.value.word", PUT, S_HELD, {LINE "value", "abc"}},
    {"gpio.value.leading-blank", PUT, S_HELD, {LINE "value", " 0"}},
    {"gpio.value.newline-0", PUT, S_HELD, {LINE "value", "0\n"}},
    {"gpio.value.read-newline-0", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.value.minus-1", PUT, S_HELD, {LINE "value", "-1"}},
    {"gpio.value.read-minus-1", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.value.empty", PUT, S_HELD, {LINE "value", ""}},
    {"gpio.value.hex", PUT, S_HELD, {LINE "value", "0x0"}},
    {"gpio.value.read-hex", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.direction.out-newline", PUT, S_HELD, {LINE "direction", "out\n"}},
    {"gpio.direction.out-2-newlines", PUT, S_HELD, {LINE "direction", "out\n\n"}},
    {"gpio.direction.upper", PUT, S_HELD, {LINE "direction", "OUT"}},
    {"gpio.direction.high", PUT, S_HELD, {LINE "direction", "high"}},
    {"gpio.value.read-high", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.direction.low", PUT, S_HELD, {LINE "direction", "low"}},
    {"gpio.value.read-low", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.direction.in", PUT, S_HELD, {LINE "direction", "in"}},
    {"gpio.direction.read-in", GET, S_HELD, {LINE "direction", "8"}},
    /* reading one open file: once, then end of file until a seek */
    {"gpio.value.open", OPEN, S_GPIO, {LINE "value", "rdwr"}},
    {"gpio.value.read-first", READ, S_GPIO, {"8"}},
    {"gpio.value.read-again", READ, S_GPIO, {"8"}},
    {"gpio.value.lseek-start", LSEEK, S_GPIO, {"0", "set"}},
    {"gpio.value.read-one-byte", READ, S_GPIO, {"1"}},
    {"gpio.value.read-rest", READ, S_GPIO, {"8"}},
    {"gpio.value.lseek-end", LSEEK, S_GPIO, {"0", "end"}},
    {"gpio.value.pread-1", PREAD, S_GPIO, {"1", "8"}},
    {"gpio.value.write-held-input", WRITE, S_GPIO, {"1"}},
    {"gpio.value.close-rdwr", CLOSE, S_GPIO, {NULL}},
    /* what the open's mode allows */
    {"gpio.value.open.read-only", OPEN, S_GPIO, {LINE "value", "rdonly"}},
    {"gpio.value.write.read-only", WRITE, S_GPIO, {"1"}},
    {"gpio.value.pwrite.read-only", PWRITE, S_GPIO, {"0", "1"}},
    {"gpio.value.close.read-only", CLOSE, S_GPIO, {NULL}},
    {"gpio.value.open.write-only", OPEN, S_GPIO, {LINE "value", "wronly"}},
    {"gpio.value.read.write-only", READ, S_GPIO, {"8"}},
    {"gpio.value.pread.write-only", PREAD, S_GPIO, {"0", "8"}},
    {"gpio.value.close.write-only", CLOSE, S_GPIO, {NULL}},
    {"gpio.value.open-again", OPEN, S_GPIO, {LINE "value", "rdwr"}},
    /* a file held open across the unexport */
    {"gpio.unexport", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    {"gpio.held.read", PREAD, S_GPIO, {"0", "8"}},
    {"gpio.held.write", WRITE, S_GPIO, {"1"}},
    {"gpio.held.close", CLOSE, S_GPIO, {NULL}},
    {"gpio.value.after-unexport", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.unexport.again", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    /* what a line keeps over unexport and export */
    {"gpio.keep.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.keep.high", PUT, S_HELD, {LINE "direction", "high"}},
    {"gpio.keep.unexport", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    {"gpio.keep.export-again", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.keep.direction", GET, S_HELD, {LINE "direction", "8"}},
    {"gpio.keep.value", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.keep.in", PUT, S_HELD, {LINE "direction", "in"}},
    {"gpio.keep.unexport-end", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    /* the library's power-mode sequence */
    {"gpio.power.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.power.direction", PUT, S_HELD, {LINE "direction", "out"}},
    {"gpio.power.value", PUT, S_HELD, {LINE "value", "1"}},
    {"gpio.power.read", GET, S_HELD, {LINE "value", "3"}},
    {"gpio.power.unexport", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    /* the controller */
    {"gpio.chip.base", GET, S_HELD, {CHIP "base", "16"}},
    {"gpio.chip.ngpio", GET, S_HELD, {CHIP "ngpio", "16"}},
    {"gpio.chip.label", GET, S_HELD, {CHIP "label", "32"}},
    {"gpio.chip.base.write", PUT, S_HELD, {CHIP "base", "1"}},
    {"gpio.create", OPEN, S_HELD, {GPIO_DIR "new", "wronly-create"}},

    /* sysfs GPIO: active_low, edge (the line's interrupt), uevent, device */
    {"gpio.attr.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.edge.initial", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.active-low.initial", GET, S_HELD, {LINE "active_low", "8"}},
    {"gpio.attr.out", PUT, S_HELD, {LINE "direction", "out"}},
    {"gpio.edge.rising-on-output", PUT, S_HELD, {LINE "edge", "rising"}},
    {"gpio.edge.none-on-output", PUT, S_HELD, {LINE "edge", "none"}},
    {"gpio.edge.bogus", PUT, S_HELD, {LINE "edge", "bogus"}},
    {"gpio.active-low.1", PUT, S_HELD, {LINE "active_low", "1"}},
    {"gpio.active-low.output-at-0", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.active-low.value-1", PUT, S_HELD, {LINE "value", "1"}},
    {"gpio.active-low.read-value-1", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.active-low.high", PUT, S_HELD, {LINE "direction", "high"}},
    {"gpio.active-low.read-high", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.active-low.x", PUT, S_HELD, {LINE "active_low", "x"}},
    {"gpio.active-low.2", PUT, S_HELD, {LINE "active_low", "2"}},
    {"gpio.active-low.read", GET, S_HELD, {LINE "active_low", "8"}},
    {"gpio.active-low.0", PUT, S_HELD, {LINE "active_low", "0\n"}},
    {"gpio.attr.in", PUT, S_HELD, {LINE "direction", "in"}},
    {"gpio.edge.rising-on-input", PUT, S_HELD, {LINE "edge", "rising"}},
    {"gpio.edge.read-rising", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.both-newline", PUT, S_HELD, {LINE "edge", "both\n"}},
    {"gpio.edge.read-both", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.upper", PUT, S_HELD, {LINE "edge", "FALLING"}},
    {"gpio.edge.falling", PUT, S_HELD, {LINE "edge", "falling"}},
    {"gpio.edge.active-low-with-edge", PUT, S_HELD, {LINE "active_low", "1"}},
    {"gpio.edge.read-falling", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.out-with-edge", PUT, S_HELD, {LINE "direction", "out"}},
    {"gpio.edge.direction-after-out", GET, S_HELD, {LINE "direction", "8"}},
    {"gpio.edge.after-out", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.in-again", PUT, S_HELD, {LINE "direction", "in"}},
    {"gpio.edge.none", PUT, S_HELD, {LINE "edge", "none"}},
    {"gpio.edge.read-none", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.rising-again", PUT, S_HELD, {LINE "edge", "rising"}},
    {"gpio.uevent.read", GET, S_HELD, {LINE "uevent", "256"}},
    {"gpio.uevent.change", PUT, S_HELD, {LINE "uevent", "change"}},
    {"gpio.uevent.add-newline", PUT, S_HELD, {LINE "uevent", "add\n"}},
    {"gpio.uevent.bogus", PUT, S_HELD, {LINE "uevent", "bogus"}},
    {"gpio.uevent.bad-uuid", PUT, S_HELD, {LINE "uevent", "change 1234"}},
    {"gpio.uevent.uuid", PUT, S_HELD, {LINE "uevent", "change 4e1b6f92-1c2d-4b3a-9f00-0123456789ab A=1"}},
    {"gpio.chip.uevent", GET, S_HELD, {CHIP "uevent", "256"}},
    {"gpio.device.open", OPEN, S_GPIO, {LINE "device", "rdonly"}},
    {"gpio.device.close", CLOSE, S_GPIO, {NULL}},
    {"gpio.attr.unexport", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    {"gpio.attr.export-again", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.active-low.after-unexport", GET, S_HELD, {LINE "active_low", "8"}},
    {"gpio.edge.after-unexport", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.attr.unexport-end", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},

    /* UIO */
    {"uio.open", OPEN, S_UIO, {"$uio", "rdwr-sync"}},
    {"uio.mmap.map", MMAP, S_UIO, {"$uio.size", "$uio.map", "rw", "shared"}},
    /* sysfs GPIO: active_low, edge (the line's interrupt), uevent, device */
    {"gpio.attr.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.edge.initial", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.active-low.initial", GET, S_HELD, {LINE "active_low", "8"}},
    {"gpio.attr.out", PUT, S_HELD, {LINE "direction", "out"}},
    {"gpio.edge.rising-on-output", PUT, S_HELD, {LINE "edge", "rising"}},
    {"gpio.edge.none-on-output", PUT, S_HELD, {LINE "edge", "none"}},
    {"gpio.edge.bogus", PUT, S_HELD, {LINE "edge", "bogus"}},
    {"gpio.active-low.1", PUT, S_HELD, {LINE "active_low", "1"}},
    {"gpio.active-low.output-at-0", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.active-low.value-1", PUT, S_HELD, {LINE "value", "1"}},
    {"gpio.active-low.read-value-1", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.active-low.high", PUT, S_HELD, {LINE "direction", "high"}},
    {"gpio.active-low.read-high", GET, S_HELD, {LINE "value", "8"}},
    {"gpio.active-low.x", PUT, S_HELD, {LINE "active_low", "x"}},
    {"gpio.active-low.2", PUT, S_HELD, {LINE "active_low", "2"}},
    {"gpio.active-low.read", GET, S_HELD, {LINE "active_low", "8"}},
    {"gpio.active-low.0", PUT, S_HELD, {LINE "active_low", "0\n"}},
    {"gpio.attr.in", PUT, S_HELD, {LINE "direction", "in"}},
    {"gpio.edge.rising-on-input", PUT, S_HELD, {LINE "edge", "rising"}},
    {"gpio.edge.read-rising", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.both-newline", PUT, S_HELD, {LINE "edge", "both\n"}},
    {"gpio.edge.read-both", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.upper", PUT, S_HELD, {LINE "edge", "FALLING"}},
    {"gpio.edge.falling", PUT, S_HELD, {LINE "edge", "falling"}},
    {"gpio.edge.active-low-with-edge", PUT, S_HELD, {LINE "active_low", "1"}},
    {"gpio.edge.read-falling", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.out-with-edge", PUT, S_HELD, {LINE "direction", "out"}},
    {"gpio.edge.direction-after-out", GET, S_HELD, {LINE "direction", "8"}},
    {"gpio.edge.after-out", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.in-again", PUT, S_HELD, {LINE "direction", "in"}},
    {"gpio.edge.none", PUT, S_HELD, {LINE "edge", "none"}},
    {"gpio.edge.read-none", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.edge.rising-again", PUT, S_HELD, {LINE "edge", "rising"}},
    {"gpio.uevent.read", GET, S_HELD, {LINE "uevent", "256"}},
    {"gpio.uevent.change", PUT, S_HELD, {LINE "uevent", "change"}},
    {"gpio.uevent.add-newline", PUT, S_HELD, {LINE "uevent", "add\n"}},
    {"gpio.uevent.bogus", PUT, S_HELD, {LINE "uevent", "bogus"}},
    {"gpio.uevent.bad-uuid", PUT, S_HELD, {LINE "uevent", "change 1234"}},
    {"gpio.uevent.uuid", PUT, S_HELD, {LINE "uevent", "change 4e1b6f92-1c2d-4b3a-9f00-0123456789ab A=1"}},
    {"gpio.chip.uevent", GET, S_HELD, {CHIP "uevent", "256"}},
    {"gpio.device.open", OPEN, S_GPIO, {LINE "device", "rdonly"}},
    {"gpio.device.close", CLOSE, S_GPIO, {NULL}},
    {"gpio.attr.unexport", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    {"gpio.attr.export-again", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"gpio.active-low.after-unexport", GET, S_HELD, {LINE "active_low", "8"}},
    {"gpio.edge.after-unexport", GET, S_HELD, {LINE "edge", "16"}},
    {"gpio.attr.unexport-end", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},

    {"uio.mmap.one-page", MMAP, S_UIO, {PAGE, "$uio.map", "rw", "shared"}},
    {"uio.mmap.68-bytes", MMAP, S_UIO, {"68", "$uio.map", "rw", "shared"}},
    {"uio.mmap.read-only", MMAP, S_UIO, {PAGE, "$uio.map", "r", "shared"}},
    {"uio.mmap.private", MMAP, S_UIO, {PAGE, "$uio.map", "rw", "private"}},
    {"uio.mmap.beyond-map", MMAP, S_UIO, {"$uio.size+" PAGE, "$uio.map", "rw", "shared"}},
    {"uio.mmap.1MiB", MMAP, S_UIO, {"0x100000", "$uio.map", "rw", "shared"}},
    {"uio.mmap.absent-map", MMAP, S_UIO, {PAGE, "$uio.absent", "rw", "shared"}},
    {"uio.mmap.map-5", MMAP, S_UIO, {PAGE, "5", "rw", "shared"}},
    {"uio.mmap.unaligned", MMAP, S_UIO, {PAGE, "unaligned", "rw", "shared"}},
    {"uio.mmap.empty", MMAP, S_UIO, {"0", "$uio.map", "rw", "shared"}},
    {"uio.read.2", READ, S_UIO, {"2"}},
    {"uio.write.2", WRITE, S_UIO, {"ab"}},
    {"uio.write.4", WRITE, S_UIO, {"x:01000000"}},
    {"uio.lseek", LSEEK, S_UIO, {"100", "set"}},
    {"uio.ioctl", IOCTL, S_UIO, {"0x5401", "0"}},
    {"uio.close", CLOSE, S_UIO, {NULL}},
    {"uio.open.nonblock", OPEN, S_UIO, {"$uio", "rdwr-nonblock"}},
    {"uio.read.nonblock", READ, S_UIO, {"4"}},
    {"uio.close.nonblock", CLOSE, S_UIO, {NULL}},
    {"uio.open.read-only", OPEN, S_UIO_OTHER, {"$uio", "rdonly"}},
    {"uio.write.read-only", WRITE, S_UIO_OTHER, {"x:01000000"}},
    {"uio.mmap.write-on-read-only", MMAP, S_UIO_OTHER, {PAGE, "$uio.map", "rw", "shared"}},
    {"uio.mmap.read-on-read-only", MMAP, S_UIO_OTHER, {PAGE, "$uio.map", "r", "shared"}},
    {"uio.close.read-only", CLOSE, S_UIO_OTHER, {NULL}},
    {"uio.open.write-only", OPEN, S_UIO_OTHER, {"$uio", "wronly"}},
    {"uio.mmap.on-write-only", MMAP, S_UIO_OTHER, {PAGE, "$uio.map", "rw", "shared"}},
    {"uio.read.write-only", READ, S_UIO_OTHER, {"4"}},
    {"uio.close.write-only", CLOSE, S_UIO_OTHER, {NULL}},

    /* UIO: the interrupt line, and the device's class directory */
    {"uio.irq.open", OPEN, S_UIO, {"$uio", "rdwr"}},
    {"uio.irq.read", READ_WAIT, S_UIO, {"4"}},
    {"uio.irq.read-8", READ_WAIT, S_UIO, {"8"}},
    {"uio.irq.write-enable", WRITE, S_UIO, {"x:01000000"}},
    {"uio.irq.close", CLOSE, S_UIO, {NULL}},
    {"uio.class.name", GET, S_HELD, {UIO_CLASS "name", "64"}},
    {"uio.class.version", GET, S_HELD, {UIO_CLASS "version", "64"}},
    {"uio.class.event", GET, S_HELD, {UIO_CLASS "event", "64"}},
    {"uio.class.name.write", PUT, S_HELD, {UIO_CLASS "name", "x"}},
    {"uio.class.map0.addr", GET, S_HELD, {UIO_CLASS "maps/map0/addr", "64"}},
    {"uio.class.map0.size", GET, S_HELD, {UIO_CLASS "maps/map0/size", "64"}},
    {"uio.class.map0.offset", GET, S_HELD, {UIO_CLASS "maps/map0/offset", "64"}},
    {"uio.class.map0.name", GET, S_HELD, {UIO_CLASS "maps/map0/name", "64"}},
    {"uio.class.map0.offset.write", PUT, S_HELD, {UIO_CLASS "maps/map0/offset", "0x1000"}},
    {"uio.class.map-absent", GET, S_HELD, {UIO_CLASS "maps/map$uio.absent/addr", "64"}},
    {"uio.class.create", OPEN, S_HELD, {UIO_CLASS "new", "wronly-create"}},

    /* The GPIO character device: the chip, its lines' info, requests of each
     * uAPI, values, events of an input driven from outside, info watches,
     * and a line lent to sysfs or a request being busy for the other */
    {"cdev.open", OPEN, S_CHIP, {"$gpio.chip", "rdwr"}},
    {"cdev.chip-info", CHIP_INFO, S_CHIP, {NULL}},
    {"cdev.ioctl.unknown", IOCTL, S_CHIP, {"0xb4ff", "0"}},
    {"cdev.lseek", LSEEK, S_CHIP, {"0", "set"}},
    {"cdev.info.v1", LINE_INFO, S_CHIP, {"v1", "$gpio.offset"}},
    {"cdev.info.v2", LINE_INFO, S_CHIP, {"v2", "$gpio.offset"}},
    {"cdev.info.past-last", LINE_INFO, S_CHIP, {"v2", "118"}},
    {"cdev.info.v1.past-last", LINE_INFO, S_CHIP, {"v1", "118"}},
    {"cdev.sysfs.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"cdev.sysfs.info", LINE_INFO, S_CHIP, {"v2", "$gpio.offset"}},
    {"cdev.sysfs.info.v1", LINE_INFO, S_CHIP, {"v1", "$gpio.offset"}},
    {"cdev.sysfs.request", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input"}},
    {"cdev.sysfs.handle", LINE_REQ, S_CHIP, {"v1h", "$gpio.offset", "input"}},
    {"cdev.sysfs.unexport", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    {"cdev.req.in-and-out", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input|output"}},
    {"cdev.req.edge-no-input", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "rising"}},
    {"cdev.req.edge-output", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "output|rising"}},
    {"cdev.req.drain-input", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input|open-drain"}},
    {"cdev.req.bias-no-direction", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "pull-up"}},
    {"cdev.req.two-biases", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input|pull-up|pull-down"}},
    {"cdev.req.unknown-flag", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input|0x10000000000"}},
    {"cdev.req.used-flag", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "0x1"}},
    {"cdev.req.past-last", LINE_REQ, S_CHIP, {"v2", "118", "input"}},
    {"cdev.req.twice", LINE_REQ, S_CHIP, {"v2", "$gpio.offset,$gpio.offset", "input"}},
    {"cdev.req.no-lines", LINE_REQ, S_CHIP, {"v2", "", "input"}},
    {"cdev.handle.in-and-out", LINE_REQ, S_CHIP, {"v1h", "$gpio.offset", "input|output"}},
    {"cdev.handle.drain-input", LINE_REQ, S_CHIP, {"v1h", "$gpio.offset", "input|open-drain"}},
    {"cdev.event.output", LINE_REQ, S_CHIP, {"v1e", "$gpio.offset", "output|rising"}},
    /* v2: two outputs, active low */
    {"cdev.out.request", LINE_REQ, S_CHIP, {"v2", "$gpio.offset,$gpio.offset2", "output|active-low", "1,0"}},
    {"cdev.out.info", LINE_INFO, S_CHIP, {"v2", "$gpio.offset"}},
    {"cdev.out.info.v1", LINE_INFO, S_CHIP, {"v1", "$gpio.offset"}},
    {"cdev.out.busy", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input"}},
    {"cdev.out.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"cdev.out.get", LINE_GET, S_LINE, {"v2", "3"}},
    {"cdev.out.set", LINE_SET, S_LINE, {"v2", "2", "3"}},
    {"cdev.out.get-after-set", LINE_GET, S_LINE, {"v2", "3"}},
    {"cdev.out.get-no-mask", LINE_GET, S_LINE, {"v2", "0"}},
    {"cdev.out.set-no-mask", LINE_SET, S_LINE, {"v2", "1", "0"}},
    {"cdev.out.get-beyond", LINE_GET, S_LINE, {"v2", "4"}},
    {"cdev.out.v1-get", LINE_GET, S_LINE, {"v1"}},
    {"cdev.out.read", READ_WAIT, S_LINE, {"48"}},
    {"cdev.out.nonblock", NONBLOCK, S_LINE, {NULL}},
    {"cdev.out.read-nonblock", READ, S_LINE, {"48"}},
    {"cdev.out.reconfigure-in", LINE_CONF, S_LINE, {"v2", "input"}},
    {"cdev.out.set-input", LINE_SET, S_LINE, {"v2", "1", "1"}},
    {"cdev.out.reconfigure-bad", LINE_CONF, S_LINE, {"v2", "input|output"}},
    {"cdev.out.close", CLOSE, S_LINE, {NULL}},
    {"cdev.out.info-after", LINE_INFO, S_CHIP, {"v2", "$gpio.offset"}},
    /* v1 handle: an output, a value set, the level kept after release */
    {"cdev.handle.request", LINE_REQ, S_CHIP, {"v1h", "$gpio.offset", "output", "1"}},
    {"cdev.handle.get", LINE_GET, S_LINE, {"v1"}},
    {"cdev.handle.set", LINE_SET, S_LINE, {"v1", "0"}},
    {"cdev.handle.get-after-set", LINE_GET, S_LINE, {"v1"}},
    {"cdev.handle.v2-get", LINE_GET, S_LINE, {"v2", "1"}},
    {"cdev.handle.read", READ, S_LINE, {"16"}},
    {"cdev.handle.epoll", EPOLL, S_LINE, {NULL}},
    {"cdev.handle.config-in", LINE_CONF, S_LINE, {"v1", "input"}},
    {"cdev.handle.set-input", LINE_SET, S_LINE, {"v1", "1"}},
    {"cdev.handle.close", CLOSE, S_LINE, {NULL}},
    /* v2 events of an input */
    {"cdev.ev.drive-low", DRIVE, S_HELD, {"$gpio.offset", "0"}},
    {"cdev.ev.request", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input|rising|falling"}},
    {"cdev.ev.info", LINE_INFO, S_CHIP, {"v2", "$gpio.offset"}},
    {"cdev.ev.nonblock", NONBLOCK, S_LINE, {NULL}},
    {"cdev.ev.none", EVENTS, S_LINE, {"v2", "4"}},
    {"cdev.ev.short-buffer", READ, S_LINE, {"47"}},
    {"cdev.ev.drive-high", DRIVE, S_HELD, {"$gpio.offset", "1"}},
    {"cdev.ev.drive-low-again", DRIVE, S_HELD, {"$gpio.offset", "0"}},
    {"cdev.ev.read", EVENTS, S_LINE, {"v2", "4"}},
    {"cdev.ev.read-again", EVENTS, S_LINE, {"v2", "4"}},
    {"cdev.ev.get", LINE_GET, S_LINE, {"v2", "1"}},
    {"cdev.ev.close", CLOSE, S_LINE, {NULL}},
    /* v1 events, rising only, active low */
    {"cdev.ev1.request", LINE_REQ, S_CHIP, {"v1e", "$gpio.offset", "input|active-low|rising"}},
    {"cdev.ev1.nonblock", NONBLOCK, S_LINE, {NULL}},
    {"cdev.ev1.drive-high", DRIVE, S_HELD, {"$gpio.offset", "1"}},
    {"cdev.ev1.drive-low", DRIVE, S_HELD, {"$gpio.offset", "0"}},
    {"cdev.ev1.read", EVENTS, S_LINE, {"v1", "4"}},
    {"cdev.ev1.get", LINE_GET, S_LINE, {"v1"}},
    {"cdev.ev1.close", CLOSE, S_LINE, {NULL}},
    /* line info watches */
    {"cdev.watch.nonblock", NONBLOCK, S_CHIP, {NULL}},
    {"cdev.watch.v2", LINE_INFO, S_CHIP, {"v2", "$gpio.offset", "watch"}},
    {"cdev.watch.twice", LINE_INFO, S_CHIP, {"v2", "$gpio.offset", "watch"}},
    {"cdev.watch.v1-too", LINE_INFO, S_CHIP, {"v1", "$gpio.offset2", "watch"}},
    {"cdev.watch.none", CHANGES, S_CHIP, {"v2"}},
    {"cdev.watch.request", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input"}},
    {"cdev.watch.requested", CHANGES, S_CHIP, {"v2"}},
    {"cdev.watch.release", CLOSE, S_LINE, {NULL}},
    {"cdev.watch.released", CHANGES, S_CHIP, {"v2"}},
    {"cdev.watch.unwatch", UNWATCH, S_CHIP, {"$gpio.offset"}},
    {"cdev.watch.unwatch-again", UNWATCH, S_CHIP, {"$gpio.offset"}},
    {"cdev.close", CLOSE, S_CHIP, {NULL}},

    /* poll: a sysfs value with an edge, a request with edge detection */
    {"poll.sysfs.export", PUT, S_HELD, {GPIO_DIR "export", "$gpio.line"}},
    {"poll.sysfs.edge", PUT, S_HELD, {LINE "edge", "rising"}},
    {"poll.sysfs.open", OPEN, S_GPIO, {LINE "value", "rdonly"}},
    {"poll.sysfs.read", READ, S_GPIO, {"8"}},
    {"poll.sysfs.quiet", POLL, S_GPIO, {"0"}},
    {"poll.sysfs.quiet-pri", POLL, S_GPIO, {"0", "pri"}},
    {"poll.sysfs.drive-high", DRIVE, S_HELD, {"$gpio.offset", "1"}},
    {"poll.sysfs.edge-seen", POLL, S_GPIO, {"1000", "pri"}},
    {"poll.sysfs.still", POLL, S_GPIO, {"0"}},
    {"poll.sysfs.lseek", LSEEK, S_GPIO, {"0", "set"}},
    {"poll.sysfs.read-again", READ, S_GPIO, {"8"}},
    {"poll.sysfs.after-read", POLL, S_GPIO, {"0", "pri"}},
    {"poll.sysfs.drive-low", DRIVE, S_HELD, {"$gpio.offset", "0"}},
    {"poll.sysfs.falling-not-asked", POLL, S_GPIO, {"100", "pri"}},
    {"poll.sysfs.close", CLOSE, S_GPIO, {NULL}},
    {"poll.sysfs.attribute.open", OPEN, S_GPIO, {LINE "direction", "rdonly"}},
    {"poll.sysfs.attribute.read", READ, S_GPIO, {"8"}},
    {"poll.sysfs.attribute.epoll", EPOLL, S_GPIO, {NULL}},
    {"poll.sysfs.attribute.close", CLOSE, S_GPIO, {NULL}},
    {"poll.sysfs.directory.open", OPEN, S_GPIO, {LINE, "rdonly"}},
    {"poll.sysfs.directory.epoll", EPOLL, S_GPIO, {NULL}},
    {"poll.sysfs.directory.close", CLOSE, S_GPIO, {NULL}},
    {"poll.sysfs.edge-none", PUT, S_HELD, {LINE "edge", "none"}},
    {"poll.sysfs.unexport", PUT, S_HELD, {GPIO_DIR "unexport", "$gpio.line"}},
    {"poll.cdev.open", OPEN, S_CHIP, {"$gpio.chip", "rdwr"}},
    {"poll.cdev.request", LINE_REQ, S_CHIP, {"v2", "$gpio.offset", "input|rising"}},
    {"poll.cdev.quiet", POLL, S_LINE, {"0"}},
    {"poll.cdev.quiet-epoll", EPOLL, S_LINE, {NULL}},
    {"poll.cdev.drive-high", DRIVE, S_HELD, {"$gpio.offset", "1"}},
    {"poll.cdev.event", POLL, S_LINE, {"1000"}},
    {"poll.cdev.event-epoll", EPOLL, S_LINE, {NULL}},
    {"poll.cdev.read", EVENTS, S_LINE, {"v2", "4"}},
    {"poll.cdev.after-read", POLL, S_LINE, {"0"}},
    {"poll.cdev.drive-low", DRIVE, S_HELD, {"$gpio.offset", "0"}},
    {"poll.cdev.falling-not-asked", POLL, S_LINE, {"100"}},
    {"poll.cdev.close", CLOSE, S_LINE, {NULL}},
    {"poll.cdev.close-chip", CLOSE, S_CHIP, {NULL}},
};

/* ---- The environment's description --------------------------------------- */

#define MAX_KEYS 64
/* Rows of keys and values belong together by index, and only the first nkeys are in use. The row
   sizes are tied to the field widths of the sscanf in load_description. */
static char keys[MAX_KEYS][64];
static char values[MAX_KEYS][256];
static int nkeys;

/* An unreadable description ends the program with status 2, before any device is touched. */
static void load_description(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "probe: cannot read %s: %s\n", path, strerror(errno));
        exit(2);
    }
    char line[400];
    /* Reading ends once MAX_KEYS pairs are stored; pairs after that are not taken. */
    while (fgets(line, sizeof line, f) && nkeys < MAX_KEYS) {
        /* The fields are read straight into the next free row, which counts only once nkeys moves
           on, so a line with one word is simply overwritten by the next. A value ends at the first
           blank and cannot contain one. */
        if (line[0] == '#' || sscanf(line, "%63s %255s", keys[nkeys], values[nkeys]) != 2) continue;
        nkeys++;
    }
    fclose(f);
}

/* The key is a piece of a longer text without a terminator, hence the length. Comparing lengths
   first keeps gpio.line from matching gpio.line2. The first of two equal keys wins, and an unknown
   key ends the program rather than letting a probe run with a wrong argument. */
static const char* lookup(const char* key, size_t len) {
    for (int i = 0; i < nkeys; i++)
        if (strlen(keys[i]) == len && strncmp(keys[i], key, len) == 0) return values[i];
    fprintf(stderr, "probe: the description has no key %.*s\n", (int)len, key);
    exit(2);
}

/* Gives the length of the key at s, which may be 0. Characters such as +, -, / and : end it, so
   $eeprom.size-4 names eeprom.size and $eeprom.dir/new names eeprom.dir. Dots at the end are left
   to the surrounding text. */
static size_t key_length(const char* s) {
    size_t n = 0;
    while (s[n] == '.' || s[n] == '_' || (s[n] >= 'a' && s[n] <= 'z') || (s[n] >= '0' && s[n] <= '9')) n++;
    while (n > 0 && s[n - 1] == '.') n--;
    return n;
}

/* Text with every $key replaced by its value. */
static const char* expand(const char* s, char* out, size_t size) {
    size_t o = 0;
    /* One byte is always kept back for the terminator. */
    for (; *s && o + 1 < size; s++) {
        if (*s != '$') {
            out[o++] = *s;
            continue;
        }
        size_t n = key_length(s + 1);
        const char* v = lookup(s + 1, n);
        size_t vl = strlen(v);
        /* A value that does not fit whole ends the text before it; values are never cut in the
           middle. */
        if (o + vl >= size) break;
        memcpy(out + o, v, vl);
        o += vl;
        /* This moves to the key's last character and the loop's own step passes it. For
           $gpio.line2, n is 10 and s goes from the $ to the 2. */
        s += n;
    }
    out[o] = '\0';
    return out;
}

/* A number: N, $key, $key+N or $key-N. */
static long long number(const char* s) {
    char buf[256];
    expand(s, buf, sizeof buf);
    char* end;
    /* Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0. Empty text counts as 0. */
    long long v = strtoll(buf, &end, 0);
    /* The second conversion takes the sign along, so adding is right for both forms. With
       eeprom.size 8192, $eeprom.size-4 expands to 8192-4, which reads as 8192 and then -4, giving
       8188. */
    if (*end == '+' || *end == '-') v += strtoll(end, &end, 0);
    /* Anything left over is a mistake in the table or the description, not a result of the device,
       so the program stops. */
    if (*end) {
        fprintf(stderr, "probe: not a number: %s\n", s);
        exit(2);
    }
    return v;
}

/* ---- Running one probe ---------------------------------------------------- */

static int fds[SLOTS] = {-1, -1, -1, -1, -1, -1, -1, -1};

/* What one probe produced, filled by run() and written out by print(). It must start zeroed: a
   null result means that value counts, err 0 and empty data are both printed as "-". */
struct outcome {
    const char* result; /* set instead of the number when an open failed */
    long long value;
    int err;
    char data[512];
};

/* Adds one formatted item to the end of the data. The format must use exactly one argument; output
   that does not fit is cut and stays terminated. */
static void append(struct outcome* o, const char* fmt, unsigned v) {
    size_t n = strlen(o->data);
    snprintf(o->data + n, sizeof o->data - n, fmt, v);
}

/* Bytes read, printable ones as they are, the others (and blanks) as \xNN. */
static void show_bytes(struct outcome* o, const unsigned char* p, long long n) {
    strcpy(o->data, "\"");
    /* Six bytes are kept free: four for one \xNN, one for the closing quote and one for the
       terminator. A longer read is shown only up to there, while the printed result still has its
       full count. */
    for (long long i = 0; i < n && strlen(o->data) + 6 < sizeof o->data; i++)
        append(o, p[i] > ' ' && p[i] < 127 && p[i] != '\\' && p[i] != '"' ? "%c" : "\\x%02x", p[i]);
    /* The quotes make a read of nothing visible as "" where no read at all prints "-". The bytes 0
       and newline appear as "0\x0a". */
    append(o, "%c", '"');
}

/* Turns the table's word into open() flags and stops the program on an unknown one. The creating
   form includes O_EXCL, so it fails on a file that is already there instead of opening it. */
static int open_flags(const char* name) {
    static const struct { const char* name; int flags; } known[] = {
        {"rdonly", O_RDONLY},
        {"rdwr", O_RDWR},
        {"rdwr-sync", O_RDWR | O_SYNC},
        {"rdwr-nonblock", O_RDWR | O_NONBLOCK},
        {"wronly", O_WRONLY},
        {"wronly-trunc", O_WRONLY | O_TRUNC},
        {"wronly-create", O_WRONLY | O_CREAT | O_EXCL},
    };
    for (size_t i = 0; i < sizeof known / sizeof known[0]; i++)
        if (strcmp(known[i].name, name) == 0) return known[i].flags;
    fprintf(stderr, "probe: unknown open flags %s\n", name);
    exit(2);
}

/* Any word other than end and cur means the start of the file; there is no check for unknown
   words. */
static int whence(const char* name) {
    return strcmp(name, "end") == 0 ? SEEK_END : strcmp(name, "cur") == 0 ? SEEK_CUR : SEEK_SET;
}

/* A name not listed is read as a number, which lets the table send request codes no driver knows.
   A misspelled name therefore ends the program in number(). */
static unsigned long request(const char* name) {
    static const struct { const char* name; unsigned long req; } known[] = {
        {"I2C_SLAVE", I2C_SLAVE},     {"I2C_SLAVE_FORCE", I2C_SLAVE_FORCE},
        {"I2C_TENBIT", I2C_TENBIT},   {"I2C_PEC", I2C_PEC},
        {"I2C_RETRIES", I2C_RETRIES}, {"I2C_TIMEOUT", I2C_TIMEOUT},
    };
    for (size_t i = 0; i < sizeof known / sizeof known[0]; i++)
        if (strcmp(known[i].name, name) == 0) return known[i].req;
    return (unsigned long)number(name);
}

/* Must follow the system call directly, before another call can change errno. Success clears err,
   so an errno left from earlier is never printed. */
static void done(struct outcome* o, long long r) {
    o->value = r;
    o->err = r < 0 ? errno : 0;
}

static void epoll(int fd, struct outcome* o) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event want = {.events = EPOLLIN | EPOLLPRI | EPOLLOUT}, got = {0};
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &want) != 0) {
        done(o, -1);
    } else {
        done(o, epoll_wait(ep, &got, 1, 0));
        if (o->value > 0) snprintf(o->data, sizeof o->data, "events=0x%x", (unsigned)got.events);
    }
    if (ep >= 0) close(ep);
}

/* The table gives the arguments as direction, size, command and data, which is not the order of
   the fields in the ioctl structure. Values out of range are passed on unchanged, since the
   kernel's answer to them is what is being recorded. */
static void smbus(const struct probe* p, struct outcome* o) {
    union i2c_smbus_data data;
    memset(&data, 0, sizeof data);
    const char* form = p->arg[3];
    /* A single dash sends a null data pointer, which is different from sending a zeroed union. */
    int has_data = strcmp(form, "-") != 0;
    if (strncmp(form, "b=", 2) == 0) data.byte = (unsigned char)number(form + 2);
    if (strncmp(form, "w=", 2) == 0) data.word = (unsigned short)number(form + 2);
    /* The first number lands in block[0], the count. "blk=3:0x11:0x22:0x33" gives the count 3 and
       three bytes, while "blk=33" sets just the count and leaves zeros behind it. */
    if (strncmp(form, "blk=", 4) == 0) {
        /* strtok writes into the text it splits, and the table's strings must not be modified. */
        char copy[128];
        snprintf(copy, sizeof copy, "%s", form + 4);
        int i = 0;
        /* The limit is the size of the block array: the count, I2C_SMBUS_BLOCK_MAX bytes and one
           more. */
        for (char* t = strtok(copy, ":"); t && i < I2C_SMBUS_BLOCK_MAX + 2; t = strtok(NULL, ":"))
            data.block[i++] = (unsigned char)number(t);
    }
    struct i2c_smbus_ioctl_data args = {
        .read_write = (unsigned char)number(p->arg[0]),
        .command = (unsigned char)number(p->arg[2]),
        .size = (unsigned)number(p->arg[1]),
        .data = has_data ? &data : NULL,
    };
    done(o, ioctl(fds[p->slot], I2C_SMBUS, &args));
    /* Data is shown only for a successful read that had a buffer; after a write the union still
       holds what was sent. */
    if (o->value < 0 || !has_data || args.read_write != I2C_SMBUS_READ) return;
    switch (args.size) {
        case I2C_SMBUS_BYTE:
        case I2C_SMBUS_BYTE_DATA: snprintf(o->data, sizeof o->data, "byte=0x%02x", data.byte); break;
        case I2C_SMBUS_WORD_DATA: snprintf(o->data, sizeof o->data, "word=0x%04x", data.word); break;
        default:
            strcpy(o->data, "block=");
            /* The count at index 0 is printed too, so three bytes read show as block=03:11:22:33.
               The second limit keeps a count above the maximum from running past the array. */
            for (int i = 0; i <= data.block[0] && i <= I2C_SMBUS_BLOCK_MAX; i++) append(o, i ? ":%02x" : "%02x", data.block[i]);
    }
}

/* Builds the message list for one I2C_RDWR call. Each message built from text has a buffer of its
   own, large enough for the 8193-byte read in the table, and msgs has room for the 43 empty
   messages. */
static void rdwr(const struct probe* p, struct outcome* o) {
    static unsigned char bufs[8][8200];
    struct i2c_msg msgs[64];
    struct i2c_rdwr_ioctl_data args = {.msgs = msgs, .nmsgs = 0};
    char form[256];
    expand(p->arg[0], form, sizeof form);
    /* With "count=N" nothing else is filled in, so those messages have address 0, length 0 and a
       null buffer. */
    memset(msgs, 0, sizeof msgs);
    /* The count is 1 so that the call asks for a message through the null pointer, unlike
       "count=0", which has a valid list with nothing in it. */
    if (strcmp(form, "none") == 0) {
        args.msgs = NULL;
        args.nmsgs = 1;
    } else if (strncmp(form, "count=", 6) == 0) {
        args.nmsgs = (unsigned)number(form + 6);
    } else {
        /* The keys are already expanded, so the text splits at blanks into one message each, eight
           at most to match bufs. number() does not use strtok, so calling it inside the loop
           leaves the splitting undisturbed. */
        for (char* t = strtok(form, " "); t && args.nmsgs < 8; t = strtok(NULL, " ")) {
            struct i2c_msg* m = &msgs[args.nmsgs];
            char kind = t[0];
            char* addr = t + 2;
            /* Each message needs its second colon: the address is cut off there and the rest is
               the byte or the length. */
            char* rest = strchr(addr, ':');
            *rest++ = '\0';
            m->addr = (unsigned short)number(addr);
            m->buf = bufs[args.nmsgs];
            if (kind == 'r') {
                m->flags = I2C_M_RD;
                m->len = (unsigned short)number(rest);
            } else {
                /* A write message carries exactly one byte, such as the register number that a
                   following read starts from. */
                m->buf[0] = (unsigned char)number(rest);
                m->len = 1;
            }
            args.nmsgs++;
        }
    }
    done(o, ioctl(fds[p->slot], I2C_RDWR, &args));
    /* On success the call returns the number of messages done. Only the last message is shown, and
       only if it is a read: for a write followed by a read that is the second buffer. */
    if (o->value > 0 && args.nmsgs > 0 && (msgs[args.nmsgs - 1].flags & I2C_M_RD))
        show_bytes(o, msgs[args.nmsgs - 1].buf, msgs[args.nmsgs - 1].len);
}

/* Only tests whether the mapping is granted; the memory is never accessed. Success is reported as
   0, because the address would differ between runs. */
static void map(const struct probe* p, struct outcome* o) {
    long page = sysconf(_SC_PAGESIZE);
    size_t length = (size_t)number(p->arg[0]);
    /* UIO picks the map by the page offset, so map N starts at N times the page size: map 1 is at
       4096 with 4096-byte pages. 100 is not a multiple of the page size. */
    off_t offset = strcmp(p->arg[1], "unaligned") == 0 ? 100 : (off_t)(number(p->arg[1]) * page);
    int prot = strcmp(p->arg[2], "r") == 0 ? PROT_READ : PROT_READ | PROT_WRITE;
    int flags = strcmp(p->arg[3], "private") == 0 ? MAP_PRIVATE : MAP_SHARED;
    void* m = mmap(NULL, length, prot, flags, fds[p->slot], offset);
    if (m == MAP_FAILED) {
        /* Takes errno from the failed mmap, so nothing may be called in between. */
        done(o, -1);
        return;
    }
    munmap(m, length);
    done(o, 0);
}

/* What a write sends: "x:" and hex digits for bytes, else text. */
static size_t bytes(const char* form, char* out, size_t size) {
    /* Text is measured with strlen and so cannot contain a zero byte; the hex form exists for
       those. */
    if (strncmp(form, "x:", 2) != 0) return strlen(expand(form, out, size));
    size_t n = 0;
    /* Two digits make one byte, and a single digit left at the end is ignored. "x:01000000" gives
       the four bytes 01 00 00 00. The output has no terminator, so callers must use the returned
       length. */
    for (const char* h = form + 2; h[0] && h[1] && n < size; h += 2) {
        char pair[3] = {h[0], h[1], '\0'};
        out[n++] = (char)strtol(pair, NULL, 16);
    }
    return n;
}

/* A failed open is reported as the word open, which keeps it apart from a write that failed with
   the same errno. The file is neither created nor truncated. Empty text still makes a write call,
   of length 0. */
static void put(const char* path, const char* text, struct outcome* o) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        o->result = "open";
        o->err = errno;
        return;
    }
    /* The outcome is recorded before close, which could change errno. */
    done(o, write(fd, text, strlen(text)));
    close(fd);
}

/* Makes a single read of count bytes, so a short answer is shown as it came. The count must not
   exceed the 4096 bytes of buf. */
static void get(const char* path, long long count, struct outcome* o) {
    unsigned char buf[4096];
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        o->result = "open";
        o->err = errno;
        return;
    }
    done(o, read(fd, buf, (size_t)count));
    if (o->value >= 0) show_bytes(o, buf, o->value);
    close(fd);
}

/* The same kind of access through stdio, whose buffering makes it reach the file in other steps
   than plain read and write. The third argument is a text when writing and a byte count when
   reading. */
static void stream(const struct probe* p, struct outcome* o, int writing) {
    char path[256];
    /* The mode "w+" empties an existing file before anything is written. */
    FILE* f = fopen(expand(p->arg[0], path, sizeof path), writing ? "w+" : "r");
    if (!f) {
        o->result = "open";
        o->err = errno;
        return;
    }
    if (fseek(f, (long)number(p->arg[1]), SEEK_SET) != 0) {
        o->result = "seek";
        o->err = errno;
        fclose(f);
        return;
    }
    char text[64];
    unsigned char buf[4096];
    errno = 0;
    if (writing) {
        expand(p->arg[2], text, sizeof text);
        /* The item size is 1, so the result counts bytes. They may still be only in the stream's
           buffer at this point. */
        o->value = (long long)fwrite(text, 1, strlen(text), f);
    } else {
        o->value = (long long)fread(buf, 1, (size_t)number(p->arg[2]), f);
        show_bytes(o, buf, o->value);
    }
    /* Buffered bytes reach the file here at the latest, so a write the device refuses can show up
       only now. The word close then replaces the byte count. */
    if (fclose(f) != 0 && o->result == NULL) o->result = "close";
    /* A short count alone prints no errno; it is given only when a step is named in result. */
    o->err = o->result ? errno : 0;
}


/* ---- The GPIO character device ------------------------------------------- */

/* "input|output|active-low|..." as v2 line flags (a number stands for itself). */
static unsigned long long gpio_flags(const char* text) {
    static const struct { const char* name; unsigned long long flag; } known[] = {
        {"input", GPIO_V2_LINE_FLAG_INPUT},          {"output", GPIO_V2_LINE_FLAG_OUTPUT},
        {"active-low", GPIO_V2_LINE_FLAG_ACTIVE_LOW}, {"rising", GPIO_V2_LINE_FLAG_EDGE_RISING},
        {"falling", GPIO_V2_LINE_FLAG_EDGE_FALLING},  {"open-drain", GPIO_V2_LINE_FLAG_OPEN_DRAIN},
        {"open-source", GPIO_V2_LINE_FLAG_OPEN_SOURCE}, {"pull-up", GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
        {"pull-down", GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN}, {"bias-disabled", GPIO_V2_LINE_FLAG_BIAS_DISABLED},
    };
    unsigned long long flags = 0;
    char copy[128];
    snprintf(copy, sizeof copy, "%s", text);
    for (char* t = strtok(copy, "|"); t; t = strtok(NULL, "|")) {
        size_t i = 0;
        while (i < sizeof known / sizeof known[0] && strcmp(known[i].name, t) != 0) i++;
        flags |= i < sizeof known / sizeof known[0] ? known[i].flag : (unsigned long long)strtoull(t, NULL, 0);
    }
    return flags;
}

/* v1 request flags of v2 ones (the edges are the event request's). */
static unsigned v1_flags(unsigned long long f) {
    static const struct { unsigned long long v2; unsigned v1; } map[] = {
        {GPIO_V2_LINE_FLAG_INPUT, GPIOHANDLE_REQUEST_INPUT},
        {GPIO_V2_LINE_FLAG_OUTPUT, GPIOHANDLE_REQUEST_OUTPUT},
        {GPIO_V2_LINE_FLAG_ACTIVE_LOW, GPIOHANDLE_REQUEST_ACTIVE_LOW},
        {GPIO_V2_LINE_FLAG_OPEN_DRAIN, GPIOHANDLE_REQUEST_OPEN_DRAIN},
        {GPIO_V2_LINE_FLAG_OPEN_SOURCE, GPIOHANDLE_REQUEST_OPEN_SOURCE},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, GPIOHANDLE_REQUEST_BIAS_PULL_UP},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, GPIOHANDLE_REQUEST_BIAS_PULL_DOWN},
        {GPIO_V2_LINE_FLAG_BIAS_DISABLED, GPIOHANDLE_REQUEST_BIAS_DISABLE},
    };
    unsigned v = 0;
    for (size_t i = 0; i < sizeof map / sizeof map[0]; i++)
        if (f & map[i].v2) v |= map[i].v1;
    return v;
}

/* A comma-separated list of numbers: how many. */
static unsigned numbers(const char* text, unsigned* out, unsigned max) {
    char copy[128];
    unsigned n = 0;
    expand(text ? text : "", copy, sizeof copy);
    for (char* t = strtok(copy, ","); t && n < max; t = strtok(NULL, ",")) out[n++] = (unsigned)strtoul(t, NULL, 0);
    return n;
}

static void line_info(const struct probe* p, struct outcome* o) {
    const int v2 = strcmp(p->arg[0], "v2") == 0, watch = p->arg[2] != NULL;
    const unsigned offset = (unsigned)number(p->arg[1]);
    if (v2) {
        struct gpio_v2_line_info i;
        memset(&i, 0, sizeof i);
        i.offset = offset;
        done(o, ioctl(fds[p->slot], watch ? GPIO_V2_GET_LINEINFO_WATCH_IOCTL : GPIO_V2_GET_LINEINFO_IOCTL, &i));
        if (o->value == 0)
            snprintf(o->data, sizeof o->data, "name=\"%s\" consumer=\"%s\" flags=0x%llx attrs=%u", i.name, i.consumer,
                     (unsigned long long)i.flags, i.num_attrs);
    } else {
        struct gpioline_info i;
        memset(&i, 0, sizeof i);
        i.line_offset = offset;
        done(o, ioctl(fds[p->slot], watch ? GPIO_GET_LINEINFO_WATCH_IOCTL : GPIO_GET_LINEINFO_IOCTL, &i));
        if (o->value == 0)
            snprintf(o->data, sizeof o->data, "name=\"%s\" consumer=\"%s\" flags=0x%x", i.name, i.consumer, i.flags);
    }
}

static void line_request(const struct probe* p, struct outcome* o) {
    unsigned offsets[64], values[64] = {0};
    const unsigned n = numbers(p->arg[1], offsets, 64);
    numbers(p->arg[3], values, 64);
    const unsigned long long flags = gpio_flags(p->arg[2]);
    int fd = -1;
    if (strcmp(p->arg[0], "v2") == 0) {
        struct gpio_v2_line_request r;
        memset(&r, 0, sizeof r);
        for (unsigned i = 0; i < n; i++) r.offsets[i] = offsets[i];
        r.num_lines = n;
        strcpy(r.consumer, "probe");
        r.config.flags = flags;
        if (p->arg[3]) {
            r.config.num_attrs = 1;
            r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
            for (unsigned i = 0; i < n; i++) r.config.attrs[0].attr.values |= (unsigned long long)(values[i] & 1) << i;
            r.config.attrs[0].mask = (1ull << n) - 1;
        }
        done(o, ioctl(fds[p->slot], GPIO_V2_GET_LINE_IOCTL, &r));
        fd = r.fd;
    } else if (strcmp(p->arg[0], "v1h") == 0) {
        struct gpiohandle_request r;
        memset(&r, 0, sizeof r);
        for (unsigned i = 0; i < n; i++) r.lineoffsets[i] = offsets[i], r.default_values[i] = (unsigned char)values[i];
        r.lines = n;
        r.flags = v1_flags(flags);
        strcpy(r.consumer_label, "probe");
        done(o, ioctl(fds[p->slot], GPIO_GET_LINEHANDLE_IOCTL, &r));
        fd = r.fd;
    } else {
        struct gpioevent_request r;
        memset(&r, 0, sizeof r);
        r.lineoffset = n ? offsets[0] : 0;
        r.handleflags = v1_flags(flags);
        r.eventflags = ((flags & GPIO_V2_LINE_FLAG_EDGE_RISING) ? GPIOEVENT_REQUEST_RISING_EDGE : 0) |
                       ((flags & GPIO_V2_LINE_FLAG_EDGE_FALLING) ? GPIOEVENT_REQUEST_FALLING_EDGE : 0);
        strcpy(r.consumer_label, "probe");
        done(o, ioctl(fds[p->slot], GPIO_GET_LINEEVENT_IOCTL, &r));
        fd = r.fd;
    }
    if (o->value == 0) {
        if (fds[S_LINE] >= 0) close(fds[S_LINE]);
        fds[S_LINE] = fd;
        snprintf(o->data, sizeof o->data, "cloexec=%d", (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
}

static void line_values(const struct probe* p, struct outcome* o, int set) {
    if (strcmp(p->arg[0], "v2") == 0) {
        struct gpio_v2_line_values v;
        memset(&v, 0, sizeof v);
        v.bits = set ? (unsigned long long)number(p->arg[1]) : 0;
        v.mask = (unsigned long long)number(p->arg[set ? 2 : 1]);
        done(o, ioctl(fds[p->slot], set ? GPIO_V2_LINE_SET_VALUES_IOCTL : GPIO_V2_LINE_GET_VALUES_IOCTL, &v));
        if (o->value == 0 && !set) snprintf(o->data, sizeof o->data, "bits=0x%llx", (unsigned long long)v.bits);
    } else {
        struct gpiohandle_data d;
        memset(&d, 0, sizeof d);
        if (set) {
            unsigned values[64] = {0};
            const unsigned n = numbers(p->arg[1], values, 64);
            for (unsigned i = 0; i < n; i++) d.values[i] = (unsigned char)values[i];
        }
        done(o, ioctl(fds[p->slot], set ? GPIOHANDLE_SET_LINE_VALUES_IOCTL : GPIOHANDLE_GET_LINE_VALUES_IOCTL, &d));
        if (o->value == 0 && !set) snprintf(o->data, sizeof o->data, "values=%u,%u", d.values[0], d.values[1]);
    }
}

static void line_config(const struct probe* p, struct outcome* o) {
    const unsigned long long flags = gpio_flags(p->arg[1]);
    if (strcmp(p->arg[0], "v2") == 0) {
        struct gpio_v2_line_config c;
        memset(&c, 0, sizeof c);
        c.flags = flags;
        done(o, ioctl(fds[p->slot], GPIO_V2_LINE_SET_CONFIG_IOCTL, &c));
    } else {
        struct gpiohandle_config c;
        memset(&c, 0, sizeof c);
        c.flags = v1_flags(flags);
        done(o, ioctl(fds[p->slot], GPIOHANDLE_SET_CONFIG_IOCTL, &c));
    }
}

static void events(const struct probe* p, struct outcome* o) {
    const int v2 = strcmp(p->arg[0], "v2") == 0;
    const size_t size = v2 ? sizeof(struct gpio_v2_line_event) : sizeof(struct gpioevent_data);
    unsigned char buf[16 * sizeof(struct gpio_v2_line_event)];
    done(o, read(fds[p->slot], buf, size * (size_t)number(p->arg[1])));
    for (long long at = 0; o->value > 0 && at + (long long)size <= o->value; at += (long long)size) {
        if (v2) {
            struct gpio_v2_line_event e;
            memcpy(&e, buf + at, sizeof e);
            size_t len = strlen(o->data);
            snprintf(o->data + len, sizeof o->data - len, "%sid=%u,offset=%u,seqno=%u,line_seqno=%u", at ? ";" : "",
                     e.id, e.offset, e.seqno, e.line_seqno);
        } else {
            struct gpioevent_data e;
            memcpy(&e, buf + at, sizeof e);
            size_t len = strlen(o->data);
            snprintf(o->data + len, sizeof o->data - len, "%sid=%u", at ? ";" : "", e.id);
        }
    }
}

static void changes(const struct probe* p, struct outcome* o) {
    struct gpio_v2_line_info_changed c[4];
    done(o, read(fds[p->slot], c, sizeof c));
    for (long long i = 0; o->value > 0 && i < o->value / (long long)sizeof c[0]; i++) {
        size_t len = strlen(o->data);
        snprintf(o->data + len, sizeof o->data - len, "%stype=%u,offset=%u,consumer=\"%s\",flags=0x%llx", i ? ";" : "",
                 c[i].event_type, c[i].info.offset, c[i].info.consumer, (unsigned long long)c[i].info.flags);
    }
}

/* Drives an input from outside: in the virtual machine through
 * gpio-mockup's debugfs file of the line, on the emulated board with
 * qz-sim gpio (the qz-sim that runs the probe is its parent). */
static void drive(const struct probe* p, struct outcome* o) {
    char where[256], offset[32], level[8];
    expand("$gpio.drive", where, sizeof where);
    expand(p->arg[0], offset, sizeof offset);
    snprintf(level, sizeof level, "%s", p->arg[1]);
    if (where[0] == '/') {
        char path[300];
        snprintf(path, sizeof path, "%s/%s", where, offset);
        put(path, level, o);
        return;
    }
    char exe[64], qzsim[4096], line[32];
    snprintf(exe, sizeof exe, "/proc/%d/exe", (int)getppid());
    ssize_t n = readlink(exe, qzsim, sizeof qzsim - 1);
    const char* board = getenv("QZ_SIM_BOARD");
    if (n <= 0 || !board) {
        o->result = "drive";
        o->err = n <= 0 ? errno : ENOENT;
        return;
    }
    qzsim[n] = '\0';
    snprintf(line, sizeof line, "%lld", number("$gpio.base") + number(offset));
    pid_t child = fork();
    if (child == 0) {
        /* qz-sim as a command of its own, not a program of the board */
        char* const env[] = {NULL};
        execle(qzsim, qzsim, "gpio", board, line, level, (char*)NULL, env);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    done(o, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1);
}

static void alarm_ends_wait(int sig) { (void)sig; }

/* A read that may block: an alarm a second later ends it with EINTR. */
static void read_wait(const struct probe* p, struct outcome* o, unsigned char* buf) {
    struct sigaction act, old;
    memset(&act, 0, sizeof act);
    act.sa_handler = alarm_ends_wait;  /* no SA_RESTART: the read is interrupted */
    sigaction(SIGALRM, &act, &old);
    alarm(1);
    done(o, read(fds[p->slot], buf, (size_t)number(p->arg[0])));
    alarm(0);
    sigaction(SIGALRM, &old, NULL);
    if (o->value >= 0) show_bytes(o, buf, o->value);
}

static void run(const struct probe* p, struct outcome* o) {
    char text[512];
    unsigned char buf[8192];
    int fd = fds[p->slot];
    switch (p->op) {
        case OPEN:
            fd = open(expand(p->arg[0], text, sizeof text), open_flags(p->arg[1]), 0644);
            if (fd >= 0) fds[p->slot] = fd;
            done(o, fd < 0 ? -1 : 0);
            break;
        case CLOSE:
            done(o, close(fd));
            fds[p->slot] = -1;
            break;
        case READ:
            done(o, read(fd, buf, (size_t)number(p->arg[0])));
            if (o->value >= 0) show_bytes(o, buf, o->value);
            break;
        case WRITE: {
            size_t n = bytes(p->arg[0], text, sizeof text);
            done(o, write(fd, text, n));
            break;
        }
        case PREAD:
            done(o, pread(fd, buf, (size_t)number(p->arg[1]), (off_t)number(p->arg[0])));
            if (o->value >= 0) show_bytes(o, buf, o->value);
            break;
        case PWRITE: {
            size_t n = bytes(p->arg[1], text, sizeof text);
            done(o, pwrite(fd, text, n, (off_t)number(p->arg[0])));
            break;
        }
        case LSEEK: done(o, lseek(fd, (off_t)number(p->arg[0]), whence(p->arg[1]))); break;
        case PUT: {
            char path[256];
            put(expand(p->arg[0], path, sizeof path), expand(p->arg[1], text, sizeof text), o);
            break;
        }
        case GET: get(expand(p->arg[0], text, sizeof text), number(p->arg[1]), o); break;
        case IOCTL: done(o, ioctl(fd, request(p->arg[0]), (unsigned long)number(p->arg[1]))); break;
        case FUNCS: {
            unsigned long funcs = 0;
            done(o, ioctl(fd, I2C_FUNCS, &funcs));
            if (o->value == 0) snprintf(o->data, sizeof o->data, "funcs=0x%08lx", funcs);
            break;
        }
        case SMBUS: smbus(p, o); break;
        case RDWR: rdwr(p, o); break;
        case MMAP: map(p, o); break;
        case FREAD: stream(p, o, 0); break;
        case FWRITE: stream(p, o, 1); break;
        case READ_WAIT: read_wait(p, o, buf); break;
        case CHIP_INFO: {
            struct gpiochip_info c;
            memset(&c, 0, sizeof c);
            done(o, ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &c));
            if (o->value == 0) snprintf(o->data, sizeof o->data, "label=\"%s\" lines=%u", c.label, c.lines);
            break;
        }
        case LINE_INFO: line_info(p, o); break;
        case UNWATCH: {
            unsigned offset = (unsigned)number(p->arg[0]);
            done(o, ioctl(fd, GPIO_GET_LINEINFO_UNWATCH_IOCTL, &offset));
            break;
        }
        case LINE_REQ: line_request(p, o); break;
        case LINE_GET: line_values(p, o, 0); break;
        case LINE_SET: line_values(p, o, 1); break;
        case LINE_CONF: line_config(p, o); break;
        case EVENTS: events(p, o); break;
        case CHANGES: changes(p, o); break;
        case NONBLOCK: done(o, fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK)); break;
        case DRIVE: drive(p, o); break;
        case POLL: {
            const short all = POLLIN | POLLPRI | POLLOUT | POLLRDNORM | POLLWRNORM;
            struct pollfd pf = {fd, p->arg[1] ? POLLPRI | POLLERR : all, 0};
            done(o, poll(&pf, 1, (int)number(p->arg[0])));
            if (o->value >= 0) snprintf(o->data, sizeof o->data, "revents=0x%x", (unsigned)pf.revents);
            break;
        }
        case EPOLL: epoll(fd, o); break;
    }
}

static void print(const struct probe* p, const struct outcome* o) {
    char name[40];
    const char* err = "-";
    const char* rel = NULL;
    /* The "=" argument may stand at any position, so all five are searched. It follows that no
       text to be written may begin with that sign. */
    for (int i = 0; i < 5; i++)
        if (p->arg[i] && p->arg[i][0] == '=') rel = p->arg[i];
    if (o->err) {
        /* Names such as EINVAL read the same in every environment, unlike message texts. An errno
           the C library has no name for prints as E?. */
        const char* n = strerrorname_np(o->err);
        snprintf(name, sizeof name, "%s", n ? n : "E?");
        err = name;
    }
    /* A named step comes first, then a matching expression, then the plain number. If eeprom.size
       is 8192 and a seek returns 8202, the line shows $eeprom.size+10, so devices of different
       sizes give the same output. A result that differs from the expression shows its number. */
    if (o->result)
        printf("%s %s %s %s\n", p->id, o->result, err, o->data[0] ? o->data : "-");
    else if (rel && o->value == number(rel + 1))
        printf("%s %s %s %s\n", p->id, rel + 1, err, o->data[0] ? o->data : "-");
    else
        printf("%s %lld %s %s\n", p->id, o->value, err, o->data[0] ? o->data : "-");
}

/* Status 2 means that the arguments, the description or the table could not be used. Failing
   probes do not affect the status: their errno is the output, and the program returns 0 once the
   table is through. */
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: probe DESCRIPTION\n");
        return 2;
    }
    load_description(argv[1]);
    /* Line buffering is set before the first output. When stdout is a pipe or a file, each
       finished probe is then written at once and is not lost if a later one hangs or stops the
       program. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* The order of the table matters. Probes use descriptors, chip addresses, file positions and
       line states left by earlier ones, for example eeprom.read.near-end reads from where the seek
       before it stopped. A probe added in the middle can change the results of those after it. */
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
        struct outcome o;
        /* Clears the result, errno and data of the previous probe, which print() would otherwise
           show again. */
        memset(&o, 0, sizeof o);
        errno = 0;
        run(&table[i], &o);
        print(&table[i], &o);
    }
    return 0;
}
