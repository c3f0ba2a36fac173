// A string literal usable as a template argument, so that a member's row can carry its names.
#pragma once

#include <cstddef>
#include <string_view>

namespace binding {

template <std::size_t N>
struct fixed_string {
    char text[N];

    constexpr fixed_string(const char (&literal)[N]) noexcept {  // NOLINT: converts from a literal by design
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
    constexpr const char* c_str() const noexcept { return text; }
    constexpr std::string_view view() const noexcept { return {text, N - 1}; }

    // What follows the last '.': the member name of an owner "Class.member".
    constexpr const char* after_dot() const noexcept {
        std::size_t start = 0;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            if (text[i] == '.') start = i + 1;
        }
        return text + start;
    }
};

}  // namespace binding
