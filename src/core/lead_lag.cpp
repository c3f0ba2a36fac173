#include "lead_lag.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "../platform/memory.hpp"
#include "design_rules.hpp"
#include "report.hpp"

namespace plantwright::lead_lag {

namespace {

using report::count;
using report::location;
using report::real;

struct LeadPair {
    Complex zero;
    Complex pole;
};

// A lead or lag section: a few pole-zero pairs at unit gain, held inline so that a design builds
// its sections without allocating. A lead section never needs more than five pairs: the phase at
// the target lies in [-180, 180] degrees, so a deficiency is at most 360, split into sections of
// at most 75; the lag section has one.
class Pairs {
public:
    static constexpr std::size_t capacity = 5;

    void add(LeadPair pair, std::uint64_t times) {
        if (times > capacity - size_) throw std::logic_error("more lead sections than a deficiency can need");
        for (std::uint64_t i = 0; i < times; ++i, ++size_) {
            zeros_[size_] = pair.zero;
            poles_[size_] = pair.pole;
        }
    }
    operator SystemView() const noexcept { return {1.0, {zeros_.data(), size_}, {poles_.data(), size_}}; }  // NOLINT

private:
    std::array<Complex, capacity> zeros_;
    std::array<Complex, capacity> poles_;
    std::size_t size_ = 0;
};

// The zero -x and pole -alpha x whose added phase at the target has tangent t: x is the root of
// a2 x^2 + a1 x + a0 = 0 with the positive square root. Nothing is tested: a negative
// discriminant or a zero a2 places NaN or infinite sections, as the formula gives them.
LeadPair lead_placement(double angle, double alpha, Complex target) {
    const double sigma = target.real;
    const double omega = target.imag;
    const double t = std::tan(angle * radians_per_degree);
    const double a2 = alpha * t;
    const double a1 = (1.0 + alpha) * sigma * t - (alpha - 1.0) * omega;
    const double distance = std::sqrt(sigma * sigma + omega * omega);
    const double m = distance * distance;  // the square of the root, not the sum itself: other bits
    const double a0 = t * m;
    const double x = std::sqrt(a1 * a1 - 4.0 * a2 * a0) * 0.5 / a2 - a1 * 0.5 / a2;
    return {{-x, 0.0}, {-alpha * x, 0.0}};
}

// Splits the deficiency into sections of at most the largest lead angle, identical to one another, appends
// them to `section` and reports them; `kind` is "" for the first design and "NEW " after the lag.
void add_leads(report::Output& out, Pairs& section, double deficiency, const ControllerSpec& spec,
               std::string_view kind) {
    const auto sections = static_cast<std::uint64_t>(std::ceil(deficiency / largest_lead_degrees));
    const double angle = deficiency / static_cast<double>(sections);
    out.print("\tADDING ", count{sections}, " ", kind, "LEAD CONTROLLER(S) to increase phase by ", real{angle},
              " degrees per controller\n\n");
    const LeadPair pair = lead_placement(angle, spec.pz_ratio, spec.target);
    section.add(pair, sections);
    out.print("\t\tSelecting ", kind, "LEAD CONTROLLER ZERO LOCATION of ", location{pair.zero}, "\n\n");
    out.print("\t\tSelecting ", kind, "LEAD CONTROLLER POLE LOCATION of ", location{pair.pole}, "\n\n");
}

// The integrator section: k poles at the origin and, when balanced, k zeros at the target's real
// part. The poles are all one value, so a few of them are a view of a constant row; only the
// balancing zeros need room, inline for the few integrators a design usually adds.
class Integrators {
public:
    // Every integrator costs its pole (and balancing zero) in the section and again in the
    // controller, and its text in the summary line, which lists the whole controller in one
    // message. A count whose footprint would take more than a quarter of this machine's memory
    // fails at once with bad_alloc, before anything is built or printed about it, instead of
    // exhausting the machine.
    static void check_footprint(std::uint64_t k) {
        constexpr double bytes_per_integrator = 2 * (2 * sizeof(Complex) + sizeof("(-0.000000 + 0.000000j), "));
        static const double memory = platform::physical_memory();  // asked once: it costs a system call
        if (memory > 0.0 && static_cast<double>(k) * bytes_per_integrator > memory / 4) throw std::bad_alloc();
    }

    void add(std::uint64_t k, bool balanced, Complex balancing_zero) {
        count_ = k;
        balanced_ = balanced;
        if (k <= inline_count) {
            if (balanced) few_zeros_.fill(balancing_zero);
            return;
        }
        poles_.assign(k, Complex::zero());
        if (balanced) zeros_.assign(k, balancing_zero);
    }

    operator SystemView() const noexcept {  // NOLINT: a section is seen as a system
        const bool few = count_ <= inline_count;
        const std::span<const Complex> poles = few ? std::span<const Complex>(origin.data(), count_) : poles_;
        std::span<const Complex> zeros;
        if (balanced_) zeros = few ? std::span<const Complex>(few_zeros_.data(), count_) : zeros_;
        return {1.0, zeros, poles};
    }

private:
    static constexpr std::size_t inline_count = 8;
    static constexpr std::array<Complex, inline_count> origin{};  // 0 + 0j, both parts positive zero

    std::uint64_t count_ = 0;
    bool balanced_ = false;
    std::array<Complex, inline_count> few_zeros_;
    std::vector<Complex> poles_;
    std::vector<Complex> zeros_;
};

// Free integrators (poles at the origin) up to the requested type. The stage can only add poles
// at the origin, never take them away: a plant already above the requested type is left as it is.
Integrators integrator_section(report::Output& out, const System& plant, const ControllerSpec& spec) {
    out.print("SYSTEM TYPE ANALYSIS\n\n");
    Integrators section;
    const std::uint64_t open_loop_type = plant.system_type();
    out.print("\tOpen-loop system is Type ", count{open_loop_type}, "\n\n");
    if (!spec.system_type) {
        out.print("\tDesired system type not specified, moving on\n\n");
    } else if (*spec.system_type < open_loop_type) {
        out.print("\tOpen-loop system is above desired type ", count{*spec.system_type},
                  ", poles at the origin cannot be removed, moving on\n\n");
        return section;
    } else if (const std::uint64_t k = *spec.system_type - open_loop_type; k != 0) {
        Integrators::check_footprint(k);
        const Complex balancing_zero{spec.target.real, 0.0};
        section.add(k, spec.balanced, balancing_zero);
        out.print("\t\tADDING ", count{k}, " FREE INTEGRATOR(S)\n\n");
        if (spec.balanced) {
            out.print("\t\tBalancing controller by ADDING ", count{k}, " ZERO(S) AT LOCATION ",
                      location{balancing_zero}, "\n\n");
        }
    }
    out.print("\tSystem is of desired type, moving on\n\n");
    return section;
}

// A lead section, and the open loop through it at the target: the plant with every section up to
// and including this one, whose phase the stage printed last.
struct Leads {
    Pairs section;
    Complex loop;
};

// Lead sections for the deficiency of the plant with its integrators.
Leads lead_section(report::Output& out, const System& plant, const Integrators& integrators,
                   const ControllerSpec& spec) {
    out.print("PHASE CONDITION ANALYSIS\n\n");
    Leads leads{{}, Series(plant, integrators).eval(spec.target)};
    const double phase = leads.loop.arg();
    out.print("\tPhase of target pole is ", real{phase}, " degrees\n\n");
    const double deficiency = 180.0 - phase;
    if (!needs_phase(deficiency)) {
        out.print("\tPhase condition satisfied, moving on\n\n");
        return leads;
    }
    add_leads(out, leads.section, deficiency, spec, "");
    leads.loop = Series(plant, integrators, leads.section).eval(spec.target);
    out.print("\tPhase condition satisfied at ", real{leads.loop.arg()}, " degrees, moving on\n\n");
    return leads;
}

// A lag pair that brings the current system constant to the target one: the zero at a tenth
// (zt_ratio) of the target's real part, the pole closer to the origin by Kt/Kc. `tracking` is the
// target constant, set only when both the system type and the tracking error are.
Pairs lag_section(report::Output& out, const Series& with_leads, const ControllerSpec& spec,
                  std::optional<double> tracking) {
    out.print("TRACKING PERFORMANCE ANALYSIS\n\n");
    Pairs section;
    if (!tracking) {
        out.print("\tNo tracking performance specified, moving on\n\n");
        return section;
    }
    const double target_constant = *tracking;
    const double current_constant = with_leads.system_constant();
    out.print("\tCurrent system constant is ", real{current_constant, 4}, "\n\n");
    if (current_constant > target_constant) {  // equality and NaN fall short
        out.print("\tTracking performance is satisfactory, moving on\n\n");
        return section;
    }
    out.print("\tTracking performance needs improvement, ADDING LAG CONTROLLER\n\n");
    const double zero = spec.target.real / spec.zt_ratio;
    const double pole = (current_constant * zero) / target_constant;
    section.add({{zero, 0.0}, {pole, 0.0}}, 1);
    out.print("\t\tSelecting LAG CONTROLLER ZERO LOCATION of ", location{{zero, 0.0}}, "\n\n");
    out.print("\t\tSelecting LAG CONTROLLER POLE LOCATION of ", location{{pole, 0.0}}, "\n\n");
    return section;
}

// The lag shifts the phase at the target, so the leads are designed again for the plant with
// integrators and lag. Only a design with tracking requested uses them.
Leads new_lead_section(report::Output& out, const System& plant, const Integrators& integrators, const Pairs& lag,
                       const ControllerSpec& spec, std::optional<double> tracking) {
    out.print("PHASE CONDITION REPAIR\n\n");
    Leads leads{{}, Series(plant, integrators, lag).eval(spec.target)};
    const double phase = leads.loop.arg();
    out.print("\tPhase of target pole (excluding lead control) is ", real{phase}, " degrees\n\n");
    const double deficiency = 180.0 - phase;
    if (!(tracking.has_value() && needs_phase(deficiency))) {
        out.print("\tPhase condition repair not required, moving on\n\n");
        return leads;
    }
    add_leads(out, leads.section, deficiency, spec, "NEW ");
    leads.loop = Series(plant, integrators, lag, leads.section).eval(spec.target);
    out.print("\tPhase condition repaired at ", real{leads.loop.arg()}, " degrees, moving on\n\n");
    return leads;
}

}  // namespace

System design_lead_lag_controller(const System& plant, const ControllerSpec& spec, platform::standard_output& channel) {
    report::Output out(channel);
    out.print(report::banner);
    out.print("LEAD/LAG CONTROLLER DESIGN\n\n");

    const Integrators integrators = integrator_section(out, plant, spec);
    const Leads leads = lead_section(out, plant, integrators, spec);

    const std::optional<double> tracking = spec.system_constant();
    const Pairs lag = lag_section(out, Series(plant, integrators, leads.section), spec, tracking);
    const Leads new_leads = new_lead_section(out, plant, integrators, lag, spec, tracking);

    // With tracking the first leads served only to measure the system constant. The controller's
    // sections follow the plant in the order the last phase was taken through them.
    if (tracking.has_value()) {
        return report::close_design(out, new_leads.loop, Series(integrators, lag, new_leads.section).build());
    }
    return report::close_design(out, leads.loop, Series(integrators, leads.section).build());
}

}  // namespace plantwright::lead_lag
