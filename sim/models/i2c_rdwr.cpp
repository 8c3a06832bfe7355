// I2C_RDWR: a program's list of plain I2C messages, checked as i2c-dev
// checks it (drivers/i2c/i2c-dev.c) and carried out as the board's
// controller does: one start, a repeated start before each further message,
// one stop; the transfer ends at the first message that fails.
#include <errno.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string.h>

#include <memory>
#include <new>
#include <vector>

#include "i2c_bus.h"
#include "journal.h"
#include "program_memory.h"

namespace qzsim {
namespace {

struct Message {
    uint16_t address;
    bool ten_bit;  // no chip of the board has a 10-bit address
    bool read;
    bool receive_length;  // the chip sends the length first (I2C_M_RECV_LEN)
    uint8_t* user;        // the program's buffer
    std::vector<uint8_t> bytes;
};

// The list as i2c-dev copies it in: EFAULT for memory it cannot read,
// EINVAL for what it refuses. Read buffers are copied in too.
int copy_messages(const i2c_rdwr_ioctl_data& args, std::vector<Message>* out) {
    std::vector<i2c_msg> msgs(args.nmsgs);
    if (!read_program_memory(msgs.data(), args.msgs, msgs.size() * sizeof(i2c_msg))) return -EFAULT;
    for (const i2c_msg& m : msgs) {
        if (m.len > kI2cMaxMessage) return -EINVAL;
        Message msg{m.addr, (m.flags & I2C_M_TEN) != 0, (m.flags & I2C_M_RD) != 0, (m.flags & I2C_M_RECV_LEN) != 0,
                    m.buf, std::vector<uint8_t>(m.len)};
        if (m.len && !read_program_memory(msg.bytes.data(), m.buf, m.len)) return -EFAULT;
        // Room for the longest block: the extra bytes in the first byte, and 32 more.
        if (msg.receive_length &&
            (!msg.read || m.len < 1 || msg.bytes[0] < 1 || m.len < msg.bytes[0] + I2C_SMBUS_BLOCK_MAX))
            return -EINVAL;
        // The controller carries a 10-bit address with I2C_M_TEN; a 7-bit one must fit.
        if (msg.address > (msg.ten_bit ? kI2cMaxTenBitAddress : kI2cMaxAddress)) return -EINVAL;
        out->push_back(std::move(msg));
    }
    return 0;
}

// A block the chip sends with its length first: the length byte, that many
// data bytes, and the extra bytes after them (a checksum).
int receive_block(I2cChip& chip, Message* m) {
    const size_t extra = m->bytes[0];
    m->bytes.assign(extra + I2C_SMBUS_BLOCK_MAX, 0);
    int r = chip.i2c_read(m->bytes.data(), 1);
    if (r < 0) return r;
    const size_t count = m->bytes[0];
    if (count == 0 || count > I2C_SMBUS_BLOCK_MAX) return -EPROTO;
    r = chip.i2c_read(m->bytes.data() + 1, count + extra - 1);
    m->bytes.resize(count + extra);
    return r;
}

int carry_out(I2cChip& chip, Message* m) {
    if (!m->read) return chip.i2c_write(m->bytes.data(), m->bytes.size());
    if (m->receive_length) return receive_block(chip, m);
    return chip.i2c_read(m->bytes.data(), m->bytes.size());
}

// The messages on the wire. A chip's part of the transfer is one
// transaction for it; a message to another address ends it as a stop would.
int transfer(const Board& board, int bus, std::vector<Message>* msgs, size_t* done) {
    std::unique_ptr<I2cChip> chip;
    int r = 0;
    for (*done = 0; *done < msgs->size() && r >= 0; ++*done) {
        Message& m = (*msgs)[*done];
        if (chip && (m.ten_bit || chip->address() != m.address)) {
            chip->end();
            chip.reset();
        }
        const I2cFault fault = m.ten_bit ? I2cFault::Absent : i2c_fault(board, bus, m.address);
        if (!chip) {
            chip = fault == I2cFault::Absent ? nullptr : find_i2c_chip(board, bus, m.address);
            r = chip ? chip->begin() : -ENXIO;
            if (r < 0) chip.reset();
        }
        if (r >= 0 && fault == (m.read ? I2cFault::Read : I2cFault::Write)) r = -EIO;
        if (r >= 0) r = carry_out(*chip, &m);
    }
    if (chip) chip->end();
    return r < 0 ? r : 0;
}

// "i2c bus=B rdwr [addr=0xAA write len=N data=..] [addr=0xAA read len=N data=..] -> RESULT";
// a read shows its data when the transfer succeeded.
void journal(const Board& board, int bus, const std::vector<Message>& msgs, int r) {
    std::string line = "i2c bus=" + std::to_string(bus) + " rdwr";
    for (const Message& m : msgs) {
        line += " [addr=";
        append_hex(&line, m.address, m.ten_bit ? 3 : 2);
        line += m.read ? " read" : " write";
        if (m.receive_length) line += " recv_len";
        line += " len=" + std::to_string(m.bytes.size());
        if (!m.read || r >= 0) line += " data=" + hex_bytes(m.bytes.data(), m.bytes.size());
        line += "]";
    }
    line += " -> ";
    line += r < 0 ? strerrorname_np(-r) : std::to_string(r);
    board.journal(line);
}

int rdwr(const Board& board, int bus, void* arg) {
    i2c_rdwr_ioctl_data args;
    if (!arg || !read_program_memory(&args, arg, sizeof args)) return -EFAULT;
    if (!args.msgs || args.nmsgs == 0 || args.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
    std::vector<Message> msgs;
    if (const int r = copy_messages(args, &msgs)) return r;
    size_t done = 0;
    int r = transfer(board, bus, &msgs, &done);
    if (r == 0) {
        r = static_cast<int>(msgs.size());
        for (const Message& m : msgs)
            if (m.read && !m.bytes.empty() && !write_program_memory(m.user, m.bytes.data(), m.bytes.size()))
                r = -EFAULT;
    }
    msgs.resize(done);  // what reached the wire
    journal(board, bus, msgs, r);
    return r;
}

}  // namespace

int i2c_rdwr(const Board& board, int bus, void* arg) {
    try {
        return rdwr(board, bus, arg);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;  // as i2c-dev answers when it cannot copy the messages in
    }
}

}  // namespace qzsim
