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

PyMethodDef methods[] = {
    method<&System::add_zero, "System.add_zero", "zero">("add_zero($self, zero)\n--\n\n"),
    method<&System::add_pole, "System.add_pole", "pole">("add_pole($self, pole)\n--\n\n"),
    method<&System::add_free_integrator, "System.add_free_integrator">("add_free_integrator($self)\n--\n\n"),
    method<&System::eval, "System.eval", "s">("eval($self, s)\n--\n\nEvaluate the transfer function at a given `s`."),
    method<&System::magnitude, "System.magnitude", "s">(
        "magnitude($self, s)\n--\n\nCompute the transfer function magnitude at a given `s`."),
    method<&System::phase, "System.phase", "s">(
        "phase($self, s)\n--\n\nCompute the transfer function phase at a given `s`.\n\nNote that this returns a phase in "
        "*degrees*."),
    method<&System::compose, "System.compose", "other">(
        "compose($self, other)\n--\n\nCompose two systems into a new system."),
    writing_method<&pd::design_pd_controller, "System.pd_control", "spec">(
        "pd_control($self, spec)\n--\n\nDesign a PD controller for this system, given a specification."),
    writing_method<&lead_lag::design_lead_lag_controller, "System.lead_lag_control", "spec">(
        "lead_lag_control($self, spec)\n--\n\nDesign a lead/lag controller for this system, given a specification."),
    end_of_methods,
};

PyGetSetDef properties[] = {
    field<&System::gain, "gain">("Gain multiplier."),
    field<&System::zeros, "zeros">("Open-loop zeros."),
    field<&System::poles, "poles">("Open-loop poles."),
    readonly<&System::system_type, "system_type">("Evaluate system type."),
    readonly<&System::system_constant, "system_constant">("Evaluate system constant."),
    end_of_properties,
};

PyTypeObject* create() {
    return type_builder("System", "(gain, zeros, poles)", "")
        .methods(methods)
        .properties(properties)
        .slot(Py_tp_new, constructor<&make<System, double, Complexes, Complexes>, "System.__new__", "gain", "zeros", "poles">)
        .build<System>();
}

}  // namespace

PyTypeObject* system_class() { return type_once<create>(); }

}  // namespace plantwright::python
