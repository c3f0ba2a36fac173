// A string literal usable as a template argument, so that a member's row can carry its names and
// the texts made of them are put together at compile time.
#pragma once

#include <cstddef>

namespace binding {

template <std::size_t N>
struct fixed_string {
    char text[N]{};

    constexpr fixed_string() noexcept = default;
    constexpr fixed_string(const char (&literal)[N]) noexcept {  // NOLINT: converts from a literal by design
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
    constexpr const char* c_str() const noexcept { return text; }

    // Where the text after the last '.' starts: the member name of an owner "Class.member".
    constexpr std::size_t name_start() const noexcept {
        std::size_t start = 0;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (text[i] == '.') start = i + 1;
        }
        return start;
    }
    constexpr const char* after_dot() const noexcept { return text + name_start(); }
};

template <std::size_t N, std::size_t M>
constexpr fixed_string<N + M - 1> operator+(const fixed_string<N>& left, const fixed_string<M>& right) noexcept {
    fixed_string<N + M - 1> joined;
    for (std::size_t i = 0; i + 1 < N; ++i) joined.text[i] = left.text[i];
    for (std::size_t i = 0; i < M; ++i) joined.text[N - 1 + i] = right.text[i];
    return joined;
}
template <std::size_t N, std::size_t M>
constexpr fixed_string<N + M - 1> operator+(const fixed_string<N>& left, const char (&right)[M]) noexcept {
    return left + fixed_string<M>(right);
}
template <std::size_t N, std::size_t M>
constexpr fixed_string<N + M - 1> operator+(const char (&left)[N], const fixed_string<M>& right) noexcept {
    return fixed_string<N>(left) + right;
}

// The member name of an owner "Class.member" as a string of its own.
template <fixed_string Owner>
consteval auto member_name() noexcept {
    constexpr std::size_t start = Owner.name_start();
    fixed_string<sizeof(Owner.text) - start> name;
    for (std::size_t i = 0; i < sizeof(Owner.text) - start; ++i) name.text[i] = Owner.text[start + i];
    return name;
}

}  // namespace binding
