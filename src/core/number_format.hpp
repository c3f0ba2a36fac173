// The one number formatter: fixed-point text with exact digits, shared by str(), repr() and the
// report, and the text buffer the report's messages are built in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plantwright {

struct Complex;

// A text under construction with room for a whole report message inline, so that formatting a
// message allocates nothing; a longer text (a long list of locations) moves to the heap.
class Text {
public:
    Text() noexcept = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    void append(std::string_view piece) {
        if (piece.empty()) return;  // an empty view may carry a null pointer, which memcpy must not see
        std::memcpy(extend(piece.size()), piece.data(), piece.size());
    }
    // A literal's length is known where it is written, so its copy compiles to a few moves.
    template <std::size_t N>
    void append(const char (&literal)[N]) {
        static_assert(N > 1, "an empty literal adds nothing");
        std::memcpy(extend(N - 1), literal, N - 1);
    }
    // Makes room for `count` more characters at the end and returns where they go; the caller
    // writes all of them.
    char* extend(std::size_t count) {
        char* at = room(count);
        size_ += count;
        return at;
    }
    // Makes room for up to `count` more characters and returns where they go; commit() then takes
    // what was written, up to the end pointer it is given.
    char* room(std::size_t count) {
        if (count > capacity_ - size_) grow(count);
        return data_ + size_;
    }
    void commit(const char* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }
    std::string_view view() const noexcept { return {data_, size_}; }

private:
    [[gnu::noinline]] void grow(std::size_t needed);

    char inline_[512];
    std::unique_ptr<char[]> heap_;
    char* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = sizeof inline_;
};

// Fixed-point text of x with `digits` decimals: the exact binary value rounded half-to-even,
// every integer digit and never an exponent, "-" whenever the sign bit is set (so -0.0 and tiny
// negatives print "-0.000000"), and "NaN", "inf", "-inf" for the special values. Independent of
// the C locale.
void append_fixed(Text& out, double x, int digits);

// The same with six decimals, the format of every value of the report but one, without choosing.
void append_fixed6(Text& out, double x);

// "(re + imj)": the text form of a complex value, six digits per part.
void append_text(Text& out, Complex c);

// The complex texts joined by ", "; an empty list gives an empty text.
void append_list(Text& out, const std::vector<Complex>& values);

// An unsigned count in decimal, without sign, grouping or fill.
void append_count(Text& out, std::uint64_t n);

}  // namespace plantwright
