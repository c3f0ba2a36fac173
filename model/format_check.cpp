// Compares append_fixed with std::to_chars(fixed) byte for byte over random and constructed
// doubles. Run by tests/test_number_format.py with a small count and by
// benchmarks/format_proof.py with a large one.
//
//   format_check SEED COUNT DIGITS...
//
// For each count of decimals: COUNT random doubles, then every constructed case. Prints one line
// per count of decimals and a closing "checked N values, 0 differ"; on the first difference it
// prints the value's bits in hex and both texts, and exits 1.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "number_format.hpp"

namespace {

using std::uint64_t;

// The formatter's contract: std::to_chars's digits, with its own text for NaN.
std::string reference(double x, int digits) {
    if (std::isnan(x)) return "NaN";
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, digits);
    if (result.ec != std::errc{}) return "<to_chars failed>";
    return {buffer, result.ptr};
}

double from_bits(uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

uint64_t to_bits(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

class Checker {
public:
    explicit Checker(int digits) : digits_(digits) {}

    // Checks x and -x.
    bool both_signs(double x) { return one(x) && one(-x); }

    // Checks x, its neighbours within `ulps` steps on both sides, and all of them negated.
    bool around(double x, int ulps) {
        if (!both_signs(x)) return false;
        double below = x, above = x;
        for (int i = 0; i < ulps; ++i) {
            below = std::nextafter(below, -std::numeric_limits<double>::infinity());
            above = std::nextafter(above, std::numeric_limits<double>::infinity());
            if (!both_signs(below) || !both_signs(above)) return false;
        }
        return true;
    }

    bool one(double x) {
        ++checked_;
        plantwright::Text text;
        plantwright::append_fixed(text, x, digits_);
        const std::string expected = reference(x, digits_);
        if (text.view() == expected) return true;
        const std::string ours(text.view());
        std::printf("differ at %d decimals: x = 0x%016" PRIx64 " (%.17g)\n  append_fixed: %s\n  to_chars:     %s\n",
                    digits_, to_bits(x), x, ours.c_str(), expected.c_str());
        return false;
    }

    int digits() const { return digits_; }
    long checked() const { return checked_; }

private:
    int digits_;
    long checked_ = 0;
};

// A double in [0, 1) from the top 53 bits: the same sequence under every standard library, which
// the standard's real distributions do not promise.
double unit(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1p-53; }

double random_sign(std::mt19937_64& rng, double x) { return (rng() & 1) ? -x : x; }

// The exact ties at `digits` decimals: x * 10^digits = j + 1/2, i.e. x = (2j + 1) / (2^(d+1) 5^d).
// A double is a dyadic fraction, so 5^d must divide 2j + 1, and the ties are exactly the values
// t / 2^(d+1) with t odd (t < 2^53 for it to be a double).
double tie(uint64_t odd, int digits) { return std::ldexp(static_cast<double>(odd), -(digits + 1)); }

double power_of_ten(int n) {
    double p = 1.0;
    for (int i = 0; i < n; ++i) p *= 10.0;  // exact up to 10^22
    return p;
}

// COUNT doubles from six kinds, in turn, each with its own share of the hard cases.
bool random_values(Checker& check, std::mt19937_64& rng, long count) {
    const int d = check.digits();
    for (long i = 0; i < count; ++i) {
        double x = 0.0;
        switch (i % 6) {
            case 0:  // any bit pattern: every exponent, subnormals, NaN and infinities
                x = from_bits(rng());
                break;
            case 1: {  // any bit pattern with an exponent near the integer path's range: 2^-80 .. 2^67
                const uint64_t biased = 1023 - 80 + rng() % 148;
                x = from_bits((rng() & 0x800fffffffffffffULL) | (biased << 52));
                break;
            }
            case 2:  // the range a report prints
                x = (2.0 * unit(rng) - 1.0) * 1e6;
                break;
            case 3:  // magnitudes spread evenly from 1e-9 to 1e6, for values near zero
                x = random_sign(rng, std::pow(10.0, -9.0 + 15.0 * unit(rng)));
                break;
            case 4: {  // the double nearest a decimal tie: (10 k + 5) / 10^(d+1), both operands exact
                if (d + 1 > 15) {
                    x = from_bits(rng());
                    break;
                }
                const uint64_t k = rng() % 100000000000000ULL;
                x = random_sign(rng, static_cast<double>(10 * k + 5) / power_of_ten(d + 1));
                break;
            }
            default: {  // an exact tie anywhere in range, with both neighbours
                const uint64_t odd = ((rng() >> 11) >> (rng() % 53)) | 1;
                if (!check.around(tie(odd, d), 1)) return false;
                continue;
            }
        }
        if (!check.one(x)) return false;
    }
    return true;
}

bool constructed_values(Checker& check) {
    const int d = check.digits();
    constexpr double inf = std::numeric_limits<double>::infinity();

    // Every exact tie with the smallest 2^17 odd numerators (integer parts from 0 up to
    // 2^(17-d)), and the largest 2^16 that are still doubles; each with both neighbours.
    for (uint64_t t = 1; t < (uint64_t{1} << 18); t += 2) {
        if (!check.around(tie(t, d), 1)) return false;
    }
    for (uint64_t t = (uint64_t{1} << 53) - 1; t > (uint64_t{1} << 53) - (uint64_t{1} << 17); t -= 2) {
        if (!check.around(tie(t, d), 1)) return false;
    }

    // Every power of two from the smallest subnormal to the largest, with two neighbours a side:
    // these cross each edge of the integer path (2^64, the 64- and 128-place shifts, subnormals).
    for (int k = -1074; k <= 1023; ++k) {
        if (!check.around(std::ldexp(1.0, k), 2)) return false;
    }

    // Decimal edges, each with 16 neighbours a side: the smallest values that round up to one
    // unit of the last place, powers of ten, and half a unit either side of them (below, the
    // rounding carries into a new integer digit).
    const double half_unit = 5.0 / power_of_ten(d + 1);
    if (!check.around(half_unit, 16) || !check.around(3 * half_unit, 16)) return false;
    for (int n = 0; n <= 22; ++n) {
        const double p = power_of_ten(n);
        if (!check.around(p, 4) || !check.around(p - half_unit, 16) || !check.around(p + half_unit, 16)) return false;
    }

    // Every decimal fraction of up to six places, as the double nearest it: every output of the
    // six-digit loop, each reached from a double just above or just below the decimal.
    const double decimal_unit = power_of_ten(d < 6 ? d : 6);
    for (uint64_t n = 0; n < static_cast<uint64_t>(decimal_unit); ++n) {
        if (!check.both_signs(static_cast<double>(n) / decimal_unit)) return false;
    }

    // Integers, with fractions that must print as zeros.
    for (int n = 0; n <= 4096; ++n) {
        if (!check.both_signs(n)) return false;
    }

    // The ends of the double range and the values with their own texts.
    const double specials[] = {
        0.0,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min() - std::numeric_limits<double>::denorm_min(),  // the largest subnormal
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::epsilon(),
        0x1p64 - 2048.0,  // the largest double below 2^64
        0x1p63 + 1024.0,
        1.0 / 3.0,
        2.0 / 3.0,
        0.1,
        inf,
        from_bits(0x7ff8000000000000ULL),  // quiet NaN
        from_bits(0x7ff0000000000001ULL),  // signalling NaN
        from_bits(0x7fffffffffffffffULL),
    };
    for (double x : specials) {
        if (!check.both_signs(x)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: format_check SEED COUNT DIGITS...\n");
        return 2;
    }
    const uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const long count = std::strtol(argv[2], nullptr, 10);
    long total = 0;
    for (int a = 3; a < argc; ++a) {
        const int digits = std::atoi(argv[a]);
        std::mt19937_64 rng(seed * 1000 + static_cast<uint64_t>(digits));
        Checker check(digits);
        const bool same = random_values(check, rng, count) && constructed_values(check);
        total += check.checked();
        std::printf("%d decimals: %ld values checked (%ld random draws)\n", digits, check.checked(), count);
        if (!same) {
            std::printf("checked %ld values, 1 differs\n", total);
            return 1;
        }
    }
    std::printf("checked %ld values, 0 differ\n", total);
    return 0;
}
