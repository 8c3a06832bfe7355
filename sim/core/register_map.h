// Pieces of the FPGA register maps: a window's words by byte offset, and
// bit fields within a word.
#ifndef QZSIM_REGISTER_MAP_H
#define QZSIM_REGISTER_MAP_H

#include <cstdint>

namespace qzsim {

// A field of `width` bits from bit `shift` of a register.
struct BitField {
    uint32_t shift;
    uint32_t width;
    constexpr uint32_t mask() const { return (width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u) << shift; }
    constexpr uint32_t get(uint32_t word) const { return (word & mask()) >> shift; }
    constexpr uint32_t with(uint32_t word, uint32_t value) const {
        return (word & ~mask()) | ((value << shift) & mask());
    }
};

// The word at a byte offset of a mapped window.
inline volatile uint32_t& reg(volatile uint32_t* window, uint32_t offset) { return window[offset / 4]; }
inline uint32_t reg(const volatile uint32_t* window, uint32_t offset) { return window[offset / 4]; }

// Stores only a changed value: the FPGA's own words are rewritten at every
// tick, and an unchanged store would dirty the page for nothing.
inline void store_if_changed(volatile uint32_t* window, uint32_t offset, uint32_t value) {
    if (window[offset / 4] != value) window[offset / 4] = value;
}

// A 14-bit two's-complement sample code (the low bits of a word) as a number.
constexpr int32_t code14(uint32_t word) {
    const uint32_t field = word & 0x3FFFu;
    return field & 0x2000u ? static_cast<int32_t>(field) - 0x4000 : static_cast<int32_t>(field);
}

}  // namespace qzsim

#endif
