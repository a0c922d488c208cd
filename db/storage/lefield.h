// Little-endian numbers inside the byte image of a stored record. A field is
// nothing but its stored bytes (alignment 1), so a struct built of fields and
// byte arrays has no padding: its offsets are the stored offsets, it can be
// read and written as the bytes it is, and offsetof checks the layout at
// compile time. A field reads as its number and takes a number by assignment.
#pragma once
#include <cstdint>
#include <type_traits>

#include "db/storage/lebytes.h"
#include "os/cvdate.h"

namespace nble {

template <typename T>
struct LE {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
    unsigned char bytes[sizeof(T)];

    constexpr T get() const {
        using U = std::make_unsigned_t<T>;
        uint32_t v = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) v |= uint32_t(bytes[i]) << (8 * i);
        return static_cast<T>(static_cast<U>(v));
    }
    constexpr void set(T value) {
        using U = std::make_unsigned_t<T>;
        const auto v = static_cast<U>(value);
        for (unsigned i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    constexpr operator T() const { return get(); }
    constexpr LE& operator=(T value) {
        set(value);
        return *this;
    }
};

static_assert(sizeof(LE<uint16_t>) == 2 && alignof(LE<uint16_t>) == 1);
static_assert(sizeof(LE<int32_t>) == 4 && alignof(LE<int32_t>) == 1);
static_assert(std::is_trivially_copyable_v<LE<uint32_t>> && std::is_standard_layout_v<LE<uint32_t>>);

// A packed date-time as it is stored: its 32-bit value.
struct LEDateTime {
    LE<uint32_t> raw;
    constexpr operator un_date_time() const { return un_date_time(raw.get()); }
    constexpr LEDateTime& operator=(un_date_time d) {
        raw = d.value;
        return *this;
    }
};

// A recurrence pattern as it is stored: its two words, first word first.
struct LECycTime {
    LE<uint16_t> word0;
    LE<uint16_t> word1;
    constexpr operator st_cyc_time() const {
        st_cyc_time c;
        c.word0 = word0;
        c.word1 = word1;
        return c;
    }
    constexpr LECycTime& operator=(st_cyc_time c) {
        word0 = c.word0;
        word1 = c.word1;
        return *this;
    }
};

// An event length as it is stored: its one word.
struct LEEventLen {
    LE<uint16_t> raw;
    constexpr operator stEventLen() const {
        stEventLen l;
        l.bits = raw;
        return l;
    }
    constexpr LEEventLen& operator=(stEventLen l) {
        raw = l.bits;
        return *this;
    }
};

static_assert(sizeof(LEDateTime) == 4 && sizeof(LECycTime) == 4 && sizeof(LEEventLen) == 2);

} // namespace nble
