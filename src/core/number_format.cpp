#include "number_format.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include "complex.hpp"

namespace plantwright {

namespace {

// A 64-bit fraction times 10^9, or a 53-bit significand times 10^9, with nothing lost.
// __extension__ keeps -Wpedantic quiet about the non-standard type.
__extension__ typedef unsigned __int128 uint128;

// "00" "01" ... "99": two digits per table read halves the divisions of the digit loops.
constexpr auto digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

constexpr int significand_bits = 52;
constexpr std::uint64_t significand_mask = (std::uint64_t{1} << significand_bits) - 1;
constexpr int special_exponent = 0x7ff;
// At this biased exponent the 53-bit significand is the value itself: x = significand * 2^-shift
// with shift = integer_exponent - biased.
constexpr int integer_exponent = 1075;
// Below 2^64 the integer part fits a 64-bit integer; larger values (up to 309 integer digits)
// are left to std::to_chars.
constexpr int fast_exponent_limit = integer_exponent + 64 - significand_bits;

// The digits of n, written backwards so that they end just before `end`; returns their start.
char* write_integer(char* end, std::uint64_t n) {
    while (n >= 100) {
        end -= 2;
        std::memcpy(end, &digit_pairs[2 * (n % 100)], 2);
        n /= 100;
    }
    if (n >= 10) {
        end -= 2;
        std::memcpy(end, &digit_pairs[2 * n], 2);
    } else {
        *--end = static_cast<char>('0' + n);
    }
    return end;
}

// Exactly Width digits of n (n < 10^Width), zero-filled, written backwards as above; a constant
// width lets the loop unroll into a fixed sequence of multiplications.
template <int Width>
char* write_decimals(char* end, std::uint32_t n) {
    for (int width = Width; width >= 2; width -= 2) {
        end -= 2;
        std::memcpy(end, &digit_pairs[2 * (n % 100)], 2);
        n /= 100;
    }
    if constexpr (Width % 2 == 1) *--end = static_cast<char>('0' + n);
    return end;
}

constexpr std::uint32_t power_of_ten(int n) { return n == 0 ? 1 : 10 * power_of_ten(n - 1); }

// Fixed-point text of a finite x below 2^64 from its bits, by integer arithmetic alone. The
// integer part is the significand's bits above the point; the decimals are the bits below it
// times 10^Digits, rounded at the point to the nearest integer, ties to even. The decimals' own
// parity decides a tie: 10^Digits is even, so the integer part never changes the parity of the
// whole scaled value.
template <int Digits>
void append_fixed_exact(Text& out, std::uint64_t bits) {
    static_assert(Digits >= 1 && Digits <= 9, "10^Digits must be even and fit 32 bits");
    constexpr std::uint32_t scale = power_of_ten(Digits);

    const int biased = static_cast<int>(bits >> significand_bits) & special_exponent;
    std::uint64_t significand = bits & significand_mask;
    int shift = integer_exponent - 1;  // subnormals: no implicit bit, the smallest normal's exponent
    if (biased != 0) {
        significand |= std::uint64_t{1} << significand_bits;
        shift = integer_exponent - biased;
    }

    std::uint64_t integer = 0;
    std::uint64_t decimals = 0;
    if (shift <= 0) {
        integer = significand << -shift;  // at most 11 places: x is below 2^64
    } else if (shift < 64) {
        // The bits below the point as a 64-bit binary fraction (exact: there are fewer than 64).
        // Times 10^Digits, the high word holds the decimals and the low word what lies beyond
        // them, with one half at 2^63.
        integer = significand >> shift;
        const uint128 scaled = static_cast<uint128>(significand << (64 - shift)) * scale;
        decimals = static_cast<std::uint64_t>(scaled >> 64);
        const auto rest = static_cast<std::uint64_t>(scaled);
        constexpr std::uint64_t half = std::uint64_t{1} << 63;
        decimals += rest > half || (rest == half && (decimals & 1) != 0);
    } else if (shift < 128) {
        // x is below 2^-11: the whole significand lies below the point, and its scaled value
        // (below 2^83) is rounded at bit `shift`. Adding just under one half, plus one when the
        // truncated value is odd, carries into the next unit exactly when the rest is above one
        // half, or equal to it with an odd unit.
        const uint128 scaled = static_cast<uint128>(significand) * scale;
        const auto truncated = static_cast<std::uint64_t>(scaled >> shift);
        const uint128 half = uint128{1} << (shift - 1);
        decimals = static_cast<std::uint64_t>((scaled + (half - 1) + (truncated & 1)) >> shift);
    }
    // Past 127 places x is below 2^-75 and x * 10^9 below 2^-45, far under one half: the decimals
    // stay zero and the sign is printed alone, and no 128-bit shift is asked for its full width.

    if (decimals == scale) {
        decimals = 0;  // 0.9999996 at six decimals carries into the integer part
        ++integer;
    }

    // A sign, 20 integer digits, the point and the decimals.
    char buffer[1 + 20 + 1 + Digits];
    char* const end = buffer + sizeof buffer;
    char* start = write_decimals<Digits>(end, static_cast<std::uint32_t>(decimals));
    *--start = '.';
    start = write_integer(start, integer);
    if (bits >> 63) *--start = '-';
    out.append({start, static_cast<std::size_t>(end - start)});
}

// The integer path for the counts of decimals it serves; false leaves x to std::to_chars.
bool append_fixed_fast(Text& out, std::uint64_t bits, int digits) {
    switch (digits) {
        case 1: append_fixed_exact<1>(out, bits); return true;
        case 2: append_fixed_exact<2>(out, bits); return true;
        case 3: append_fixed_exact<3>(out, bits); return true;
        case 4: append_fixed_exact<4>(out, bits); return true;
        case 5: append_fixed_exact<5>(out, bits); return true;
        case 6: append_fixed_exact<6>(out, bits); return true;
        case 7: append_fixed_exact<7>(out, bits); return true;
        case 8: append_fixed_exact<8>(out, bits); return true;
        case 9: append_fixed_exact<9>(out, bits); return true;
        default: return false;
    }
}

}  // namespace

void Text::grow(std::size_t needed) {
    std::size_t capacity = capacity_ * 2;
    while (capacity - size_ < needed) capacity *= 2;
    // Left uninitialised, as make_unique_for_overwrite would (which libc++ 14 lacks).
    std::unique_ptr<char[]> grown(new char[capacity]);
    std::memcpy(grown.get(), data_, size_);
    heap_ = std::move(grown);
    data_ = heap_.get();
    capacity_ = capacity;
}

void append_fixed(Text& out, double x, int digits) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>(bits >> significand_bits) & special_exponent;
    if (biased == special_exponent) {
        if ((bits & significand_mask) != 0) {
            out.append("NaN");  // never signed, whatever the NaN's sign bit
        } else {
            out.append(bits >> 63 ? "-inf" : "inf");
        }
        return;
    }
    if (biased < fast_exponent_limit && append_fixed_fast(out, bits, digits)) return;
    // Everything else, from 2^64 up to the largest double and any other count of decimals.
    // The largest double has 309 integer digits; a sign, the point and the decimals fit beside.
    char buffer[330 + 64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, digits);
    if (error != std::errc{}) {
        // Only a caller asking for more decimals than the buffer holds can get here: a broken
        // invariant, never a text to print.
        throw std::length_error("fixed-point text longer than its buffer");
    }
    out.append({buffer, static_cast<std::size_t>(end - buffer)});
}

void append_text(Text& out, Complex c) {
    out.append("(");
    append_fixed(out, c.real, 6);
    out.append(" + ");
    append_fixed(out, c.imag, 6);
    out.append("j)");
}

void append_list(Text& out, const std::vector<Complex>& values) {
    std::string_view separator = "";
    for (const Complex& value : values) {
        out.append(separator);
        append_text(out, value);
        separator = ", ";
    }
}

void append_count(Text& out, std::uint64_t n) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out.append({buffer, static_cast<std::size_t>(result.ptr - buffer)});
}

}  // namespace plantwright
