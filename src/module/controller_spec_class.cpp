// The Python class ControllerSpec over the native design specification.
#include "../binding/members.hpp"
#include "../binding/module.hpp"
#include "../binding/type_builder.hpp"
#include "../core/controller_spec.hpp"
#include "classes.hpp"

namespace plantwright::python {

namespace {

using namespace binding;

PyGetSetDef properties[] = {
    field<&ControllerSpec::system_type, "system_type">("Desired system type."),
    field<&ControllerSpec::tracking_error, "tracking_error">("Desired tracking error (based on system type)."),
    field<&ControllerSpec::target, "target">("Target pole."),
    field<&ControllerSpec::pz_ratio, "pz_ratio">("Pole/zero ratio in lead controller design."),
    field<&ControllerSpec::zt_ratio, "zt_ratio">("Zero/target ratio in lag controller design."),
    field<&ControllerSpec::balanced, "balanced">("Must this controller have a matched number of poles and zeros?"),
    readonly<&ControllerSpec::system_constant, "system_constant">("Get the target system constant."),
    end_of_properties,
};

PyTypeObject* create() {
    return type_builder("ControllerSpec", "(target)", "Controller design specification.")
        .properties(properties)
        .slot(Py_tp_new, constructor<&make<ControllerSpec, Complex>, "ControllerSpec.__new__", "target">)
        .build<ControllerSpec>();
}

}  // namespace

PyTypeObject* controller_spec_class() { return type_once<create>(); }

}  // namespace plantwright::python
