// The Python class System over the native transfer function.
#include <vector>

#include "../binding/members.hpp"
#include "../binding/module.hpp"
#include "../binding/type_builder.hpp"
#include "../core/controller_spec.hpp"
#include "../core/lead_lag.hpp"
#include "../core/pd.hpp"
#include "../core/system.hpp"
#include "classes.hpp"
#include "interpreter_output.hpp"

namespace plantwright::python {

namespace {

using namespace binding;

using Complexes = std::vector<Complex>;

// Python methods of System, by Python name and argument name; the last two entries bind the free
// functions pd::design_pd_controller and lead_lag::design_lead_lag_controller rather than System
// members, through writing_method instead of method. The end_of_methods entry closes the table, as
// CPython requires a sentinel at the end of a method array.
PyMethodDef methods[] = {
    method<&System::add_zero, "System.add_zero", "zero">(),
    method<&System::add_pole, "System.add_pole", "pole">(),
    method<&System::add_free_integrator, "System.add_free_integrator">(),
    method<&System::eval, "System.eval", "s">("Evaluate the transfer function at a given `s`."_doc),
    method<&System::magnitude, "System.magnitude", "s">("Compute the transfer function magnitude at a given `s`."_doc),
    method<&System::phase, "System.phase", "s">(
        "Compute the transfer function phase at a given `s`.\n\nNote that this returns a phase in *degrees*."_doc),
    method<&System::compose, "System.compose", "other">("Compose two systems into a new system."_doc),
    writing_method<&pd::design_pd_controller, "System.pd_control", "spec">(
        "Design a PD controller for this system, given a specification."_doc),
    writing_method<&lead_lag::design_lead_lag_controller, "System.lead_lag_control", "spec">(
        "Design a lead/lag controller for this system, given a specification."_doc),
    end_of_methods,
};

// gain, zeros and poles are bound with field, the other two with readonly; end_of_properties is
// the closing sentinel CPython expects.
PyGetSetDef properties[] = {
    field<&System::gain, "gain">("Gain multiplier."_doc),
    field<&System::zeros, "zeros">("Open-loop zeros."_doc),
    field<&System::poles, "poles">("Open-loop poles."_doc),
    readonly<&System::system_type, "system_type">("Evaluate system type."_doc),
    readonly<&System::system_constant, "system_constant">("Evaluate system constant."_doc),
    end_of_properties,
};

PyTypeObject* create() {
    // The constructor's keyword names follow make's argument order: gain is the double, then
    // zeros, then poles, each a vector of Complex.
    return type_builder(constructor<&make<System, double, Complexes, Complexes>, "System", "gain", "zeros", "poles">())
        .methods(methods)
        .properties(properties)
        .build<System>();
}

}  // namespace

// The module's entry point: it does not build the type itself but hands create to type_once.
PyTypeObject* system_class() { return type_once<create>(); }

}  // namespace plantwright::python
