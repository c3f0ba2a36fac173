// The docstrings the interpreter stores for a class and its members, put together at compile time
// from a row's names and its prose.
#pragma once

#include "fixed_string.hpp"

namespace binding {

// The prose of a docstring, carried in its type: "Evaluate ..."_doc.
template <fixed_string Text>
struct prose {
    static constexpr auto text = Text;
};

inline namespace literals {
template <fixed_string Text>
consteval prose<Text> operator""_doc() noexcept {
    return {};
}
}  // namespace literals

template <fixed_string First, fixed_string... Rest>
consteval auto comma_separated() noexcept {
    return (First + ... + (", " + Rest));
}

// "{name}({parameters})\n--\n\n{prose}": the interpreter takes the first line as
// __text_signature__ (the name dropped) and the rest as __doc__ (None for a method whose prose is
// empty). A method's parameters start with "$self".
template <fixed_string Name, fixed_string Prose, fixed_string... Parameters>
inline constexpr auto docstring = [] {
    if constexpr (sizeof...(Parameters) == 0) {
        return Name + "()\n--\n\n" + Prose;
    } else {
        return Name + "(" + comma_separated<Parameters...>() + ")\n--\n\n" + Prose;
    }
}();

}  // namespace binding
