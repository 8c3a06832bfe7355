// What the state region's layout is derived from: each type kept in the
// region lists its fields (names, types, offsets), so that a change of any
// of them, even one that keeps the size, makes another layout, and a board
// made with the old one is refused instead of read garbled.
//
//   struct ChipEntry { uint16_t bus; uint16_t address; };
//   QZSIM_STATE_FIELDS(ChipEntry, bus, address)
//
// at namespace scope in namespace qzsim, after the type. A type whose list
// misses a field, or has them out of order, does not compile (a field
// smaller than the padding before the next one excepted). Plain numbers,
// enums, arrays, std::atomic and pthread_mutex_t need no list.
#ifndef QZSIM_STATE_FIELDS_H
#define QZSIM_STATE_FIELDS_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qzsim {

// The running hash of a layout (FNV-1a), made at compile time: the layout
// is checked at every program's start.
class LayoutHash {
public:
    constexpr void add(const char* text) {
        do add_byte(static_cast<uint8_t>(*text));
        while (*text++);
    }
    // The value's bytes, least significant first (as it lies in memory here).
    constexpr void add(uint64_t v) {
        for (int i = 0; i < 8; ++i) add_byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    constexpr uint32_t value() const { return value_; }

private:
    constexpr void add_byte(uint8_t b) { value_ = (value_ ^ b) * 16777619u; }
    uint32_t value_ = 2166136261u;
};

// Specialised by QZSIM_STATE_FIELDS for each structure kept in the region.
template <typename T>
struct StateFields;

template <typename T>
struct is_atomic : std::false_type {};
template <typename T>
struct is_atomic<std::atomic<T>> : std::true_type {};

// A type as the layout sees it: its kind, size and alignment, and what it
// is made of.
template <typename T>
constexpr void describe_type(LayoutHash& h) {
    h.add(sizeof(T));
    h.add(alignof(T));
    if constexpr (std::is_array_v<T>) {
        h.add("array");
        h.add(std::extent_v<T>);
        describe_type<std::remove_extent_t<T>>(h);
    } else if constexpr (std::is_enum_v<T>) {
        h.add("enum");
        describe_type<std::underlying_type_t<T>>(h);
    } else if constexpr (std::is_same_v<T, bool>) {
        h.add("bool");
    } else if constexpr (std::is_floating_point_v<T>) {
        h.add("float");
    } else if constexpr (std::is_integral_v<T>) {
        h.add(std::is_signed_v<T> ? "signed" : "unsigned");
    } else if constexpr (is_atomic<T>::value) {
        h.add("atomic");
        describe_type<typename T::value_type>(h);
    } else if constexpr (std::is_same_v<T, pthread_mutex_t>) {
        h.add("mutex");
    } else {
        h.add("struct");
        StateFields<T>::describe(h);
    }
}

// A type's own layout hash, made at compile time.
template <typename T>
constexpr uint32_t type_hash() {
    LayoutHash h;
    describe_type<T>(h);
    return h.value();
}
template <typename T>
inline constexpr uint32_t kTypeHash = type_hash<T>();

// Where a field lies, for the check that a list covers its type.
struct FieldSpan {
    size_t offset, size, align;
};

// The fields are in order, none overlaps another, and what lies between
// them and after the last is no more than padding (up to a field's
// alignment, or the alignment its offset has: alignas(64)).
template <typename T, size_t N>
constexpr bool fields_cover(const FieldSpan (&spans)[N]) {
    size_t end = 0;
    for (size_t i = 0; i < N; ++i) {
        const size_t offset_align = spans[i].offset & (~spans[i].offset + 1);
        const size_t padding = spans[i].align > offset_align ? spans[i].align : offset_align;
        if (spans[i].offset < end || spans[i].offset - end >= padding) return false;
        end = spans[i].offset + spans[i].size;
    }
    return end <= sizeof(T) && sizeof(T) - end < alignof(T);
}

}  // namespace qzsim

#define QZSIM_FIELDS_EXPAND(x) x
#define QZSIM_FIELDS_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, \
                          _20, _21, _22, _23, _24, _25, _26, _27, _28, NAME, ...)                                 \
    NAME
#define QZSIM_FIELDS_1(m, T, f) m(T, f)
#define QZSIM_FIELDS_2(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_1(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_3(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_2(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_4(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_3(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_5(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_4(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_6(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_5(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_7(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_6(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_8(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_7(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_9(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_8(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_10(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_9(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_11(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_10(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_12(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_11(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_13(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_12(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_14(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_13(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_15(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_14(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_16(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_15(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_17(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_16(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_18(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_17(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_19(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_18(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_20(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_19(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_21(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_20(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_22(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_21(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_23(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_22(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_24(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_23(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_25(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_24(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_26(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_25(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_27(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_26(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_28(m, T, f, ...) m(T, f) QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_27(m, T, __VA_ARGS__))
#define QZSIM_FIELDS_EACH(m, T, ...)                                                                                \
    QZSIM_FIELDS_EXPAND(QZSIM_FIELDS_PICK(__VA_ARGS__, QZSIM_FIELDS_28, QZSIM_FIELDS_27, QZSIM_FIELDS_26,         \
                                          QZSIM_FIELDS_25, QZSIM_FIELDS_24, QZSIM_FIELDS_23, QZSIM_FIELDS_22,         \
                                          QZSIM_FIELDS_21, QZSIM_FIELDS_20, QZSIM_FIELDS_19, QZSIM_FIELDS_18,         \
                                          QZSIM_FIELDS_17, QZSIM_FIELDS_16, QZSIM_FIELDS_15, QZSIM_FIELDS_14,         \
                                          QZSIM_FIELDS_13, QZSIM_FIELDS_12, QZSIM_FIELDS_11, QZSIM_FIELDS_10,         \
                                          QZSIM_FIELDS_9, QZSIM_FIELDS_8, QZSIM_FIELDS_7, QZSIM_FIELDS_6,             \
                                          QZSIM_FIELDS_5, QZSIM_FIELDS_4, QZSIM_FIELDS_3, QZSIM_FIELDS_2,             \
                                          QZSIM_FIELDS_1)(m, T, __VA_ARGS__))
#define QZSIM_FIELD_DESCRIBE(T, f)                \
    h.add(#f);                                    \
    h.add(static_cast<uint64_t>(offsetof(T, f))); \
    ::qzsim::describe_type<decltype(T::f)>(h);
#define QZSIM_FIELD_SPAN(T, f) ::qzsim::FieldSpan{offsetof(T, f), sizeof(T::f), alignof(decltype(T::f))},

#define QZSIM_STATE_FIELDS(T, ...)                                                                    \
    template <>                                                                                       \
    struct StateFields<T> {                                                                           \
        static constexpr void describe(::qzsim::LayoutHash& h) {                                      \
            QZSIM_FIELDS_EACH(QZSIM_FIELD_DESCRIBE, T, __VA_ARGS__)                                   \
        }                                                                                             \
        static constexpr ::qzsim::FieldSpan spans[] = {QZSIM_FIELDS_EACH(QZSIM_FIELD_SPAN, T, __VA_ARGS__)}; \
    };                                                                                                \
    static_assert(::qzsim::fields_cover<T>(StateFields<T>::spans),                                    \
                  #T ": the fields listed are all of its fields, in order");

#endif
