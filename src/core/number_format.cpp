#include "number_format.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <utility>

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

// 10^0 ... 10^19, every power of ten a 64-bit integer holds.
constexpr auto powers_of_ten = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t power = 1;
    for (auto& p : powers) {
        p = power;
        power *= 10;
    }
    return powers;
}();

// How many decimal digits n has (at least one): the bit width times log10(2) (1233 / 4096, exact
// enough below 2^64) gives the count or one less, and one comparison settles which.
std::size_t integer_digits(std::uint64_t n) {
    const std::uint64_t m = n | 1;  // 0 has one digit, as 1 has; no other count changes
    const auto estimate = static_cast<std::size_t>((std::bit_width(m) * 1233) >> 12);
    return estimate + (m >= powers_of_ten[estimate] ? 1 : 0);
}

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

// Exactly Width digits of n (n < 10^Width), zero-filled, written backwards as above: two at a
// time, unrolled into a fixed sequence of multiplications by the constant width.
template <int Width>
char* write_decimals(char* end, std::uint32_t n) {
    if constexpr (Width == 4 || Width == 6) {
        // The report's widths, front to back from one product: n times 2^32 / 10^(Width - 2), rounded
        // up, holds the first pair above bit 32 and the rest as a binary fraction below it, which
        // each multiplication by 100 moves up one pair. Exact for every n below 10^Width (checked
        // for each such n by the format check's every-decimal-fraction cases).
        constexpr std::uint64_t mask = 0xffff'ffff;
        constexpr std::uint64_t scale =
            ((std::uint64_t{1} << 32) + powers_of_ten[Width - 2] - 1) / powers_of_ten[Width - 2];
        char* at = end - Width;
        std::uint64_t t = n * scale;
        std::memcpy(at, &digit_pairs[2 * (t >> 32)], 2);
        for (int pair = 1; pair < Width / 2; ++pair) {
            t = (t & mask) * 100;
            std::memcpy(at + 2 * pair, &digit_pairs[2 * (t >> 32)], 2);
        }
        return at;
    } else {
        const auto pairs = [&]<int... Pair>(std::integer_sequence<int, Pair...>) {
            ((end -= 2, std::memcpy(end, &digit_pairs[2 * (n % 100)], 2), n /= 100, void(Pair)), ...);
        };
        pairs(std::make_integer_sequence<int, Width / 2>{});
        if constexpr (Width % 2 == 1) *--end = static_cast<char>('0' + n);
        return end;
    }
}

// Fixed-point text of a finite x below 2^64 from its bits, by integer arithmetic alone. The
// integer part is the significand's bits above the point; the decimals are the bits below it
// times 10^Digits, rounded at the point to the nearest integer, ties to even. The decimals' own
// parity decides a tie: 10^Digits is even, so the integer part never changes the parity of the
// whole scaled value.
// The longest text the integer path writes: a sign, 20 integer digits, the point, the decimals.
template <int Digits>
constexpr std::size_t longest_exact = 1 + 20 + 1 + Digits;

// Whether the integer path takes x: finite and below 2^64.
bool exact_path(std::uint64_t bits) {
    return (static_cast<int>(bits >> significand_bits) & special_exponent) < fast_exponent_limit;
}

template <int Digits>
char* write_fixed_exact(char* out, std::uint64_t bits) {
    static_assert(Digits >= 1 && Digits <= 9, "10^Digits must be even and fit 32 bits");
    constexpr auto scale = static_cast<std::uint32_t>(powers_of_ten[Digits]);

    if ((bits << 1) == 0) {
        // Zero, of either sign: a third of what a design prints (the imaginary part of every real
        // location), so it is copied rather than computed.
        constexpr std::array<char, 2 + Digits> zero = [] {
            std::array<char, 2 + Digits> text{};
            text.fill('0');
            text[1] = '.';
            return text;
        }();
        *out = '-';
        out += bits >> 63;
        std::memcpy(out, zero.data(), zero.size());
        return out + zero.size();
    }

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

    // Written from the last decimal backwards, once the length is known; returns the end.
    const std::size_t sign = bits >> 63;
    char* const end = out + sign + integer_digits(integer) + 1 + Digits;
    char* at = write_decimals<Digits>(end, static_cast<std::uint32_t>(decimals));
    *--at = '.';
    at = write_integer(at, integer);
    if (sign != 0) *--at = '-';
    return end;
}

template <int Digits>
[[gnu::noinline]] void append_fixed_exact(Text& out, std::uint64_t bits) {
    out.commit(write_fixed_exact<Digits>(out.room(longest_exact<Digits>), bits));
}

// Everything the integer path leaves: NaN and the infinities, finite values from 2^64 up to the
// largest double, and counts of decimals it does not serve.
[[gnu::noinline]] void append_fixed_general(Text& out, double x, int digits) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    if ((static_cast<int>(bits >> significand_bits) & special_exponent) == special_exponent) {
        if ((bits & significand_mask) != 0) {
            out.append("NaN");  // never signed, whatever the NaN's sign bit
        } else if (bits >> 63) {
            out.append("-inf");
        } else {
            out.append("inf");
        }
        return;
    }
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
    if (exact_path(bits)) {
        switch (digits) {
            case 6: return append_fixed_exact<6>(out, bits);  // every value of the report but one
            case 4: return append_fixed_exact<4>(out, bits);
            case 1: return append_fixed_exact<1>(out, bits);
            case 2: return append_fixed_exact<2>(out, bits);
            case 3: return append_fixed_exact<3>(out, bits);
            case 5: return append_fixed_exact<5>(out, bits);
            case 7: return append_fixed_exact<7>(out, bits);
            case 8: return append_fixed_exact<8>(out, bits);
            case 9: return append_fixed_exact<9>(out, bits);
            default: break;
        }
    }
    append_fixed_general(out, x, digits);
}

void append_fixed6(Text& out, double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    if (exact_path(bits)) {
        out.commit(write_fixed_exact<6>(out.room(longest_exact<6>), bits));
        return;
    }
    append_fixed_general(out, x, 6);
}

void append_text(Text& out, Complex c) {
    const auto real = std::bit_cast<std::uint64_t>(c.real);
    const auto imag = std::bit_cast<std::uint64_t>(c.imag);
    if (exact_path(real) && exact_path(imag)) {
        // The common case in one piece: room for the longest text, then no further checks.
        char* at = out.room(2 * longest_exact<6> + sizeof "( + j)");
        *at++ = '(';
        at = write_fixed_exact<6>(at, real);
        std::memcpy(at, " + ", 3);
        at = write_fixed_exact<6>(at + 3, imag);
        std::memcpy(at, "j)", 2);
        out.commit(at + 2);
        return;
    }
    out.append("(");
    append_fixed6(out, c.real);
    out.append(" + ");
    append_fixed6(out, c.imag);
    out.append("j)");
}

void append_list(Text& out, const std::vector<Complex>& values) {
    // A controller repeats its locations (identical lead sections, integrators, their balancing
    // zeros): a value with the bits of the one before it repeats that one's text.
    std::size_t previous_start = 0;
    std::size_t previous_size = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out.append(", ");
        const std::size_t start = out.view().size();
        if (i != 0 && std::bit_cast<std::array<std::uint64_t, 2>>(values[i]) ==
                          std::bit_cast<std::array<std::uint64_t, 2>>(values[i - 1])) {
            char* at = out.extend(previous_size);  // may move the text: the earlier copy is found afresh
            std::memcpy(at, out.view().data() + previous_start, previous_size);
        } else {
            append_text(out, values[i]);
        }
        previous_start = start;
        previous_size = out.view().size() - start;
    }
}

void append_count(Text& out, std::uint64_t n) {
    const std::size_t digits = integer_digits(n);
    write_integer(out.extend(digits) + digits, n);
}

}  // namespace plantwright
