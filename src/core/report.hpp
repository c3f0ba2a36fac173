// The design report: its output channel, and the closing stage both design routines share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../platform/output.hpp"
#include "complex.hpp"
#include "number_format.hpp"
#include "system.hpp"

namespace plantwright::report {

inline constexpr std::string_view banner = "Plantwright\n===========\n\n";

// Pieces of a message, formatted when the message is printed: a real in fixed point (six digits
// unless a stage prints another number), a count, one location, a list of locations.
struct real {
    double value;
    int digits = 6;
};
struct count {
    std::uint64_t value;
};
struct location {
    Complex value;
};
struct locations {
    const std::vector<Complex>& values;
};

inline void append(Text& text, std::string_view piece) { text.append(piece); }
template <std::size_t N>
void append(Text& text, const char (&piece)[N]) {
    text.append(piece);
}
inline void append(Text& text, real piece) {
    if (piece.digits == 6) {
        append_fixed6(text, piece.value);
    } else {
        append_fixed(text, piece.value, piece.digits);
    }
}
inline void append(Text& text, count piece) { append_count(text, piece.value); }
inline void append(Text& text, location piece) { append_text(text, piece.value); }
inline void append(Text& text, locations piece) { append_list(text, piece.values); }

// The report of one design call: each message formatted from its pieces and written whole, at
// once, to the channel the caller gives. Once the channel has stopped (an interrupt ended the
// report) the remaining messages are neither formatted nor written; the design still completes.
class Output {
public:
    explicit Output(platform::standard_output& channel) noexcept : channel_(channel) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    template <class... Pieces>
    void print(const Pieces&... pieces) {
        if (channel_.stopped()) return;
        if constexpr (sizeof...(Pieces) == 1 && (std::is_convertible_v<const Pieces&, std::string_view> && ...)) {
            channel_.write(std::string_view(pieces...));  // a fixed text goes out as it stands
        } else {
            Text text;
            (append(text, pieces), ...);
            channel_.write(text.view());
        }
    }

private:
    platform::standard_output& channel_;
};

// Selects the gain from the magnitude condition at the target, sets it on the controller, writes
// the closing lines and the summary, and returns the controller. `loop` is the open loop
// plant ∘ controller at the target, Series(plant, controller).eval(target): each design has just
// computed it for the last phase it printed (the same sections in the same order, so the same
// bits), and passes it on rather than have it computed twice.
System close_design(Output& out, Complex loop, System controller);

}  // namespace plantwright::report
