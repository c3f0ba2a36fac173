// The Python class ControllerSpec over the native design specification.
#include "../binding/members.hpp"
#include "../binding/module.hpp"
#include "../binding/type_builder.hpp"
#include "../core/controller_spec.hpp"
#include "classes.hpp"

namespace plantwright::python {

namespace {

using namespace binding;

// Six settings are bound with field. system_constant is the one row bound with readonly, so Python
// code cannot assign it. The doc texts are the ones shown by Python's help.
PyGetSetDef properties[] = {
    field<&ControllerSpec::system_type, "system_type">("Desired system type."_doc),
    field<&ControllerSpec::tracking_error, "tracking_error">("Desired tracking error (based on system type)."_doc),
    field<&ControllerSpec::target, "target">("Target pole."_doc),
    field<&ControllerSpec::pz_ratio, "pz_ratio">("Pole/zero ratio in lead controller design."_doc),
    field<&ControllerSpec::zt_ratio, "zt_ratio">("Zero/target ratio in lag controller design."_doc),
    field<&ControllerSpec::balanced, "balanced">("Must this controller have a matched number of poles and zeros?"_doc),
    readonly<&ControllerSpec::system_constant, "system_constant">("Get the target system constant."_doc),
    end_of_properties,
};

PyTypeObject* create() {
    // Only the target is a constructor argument, passed as a Complex. The other settings start as
    // ControllerSpec's construction leaves them and are changed afterwards through the properties.
    // The class has properties but no method table.
    return type_builder(constructor<&make<ControllerSpec, Complex>, "ControllerSpec", "target">(
                            "Controller design specification."_doc))
        .properties(properties)
        .build<ControllerSpec>();
}

}  // namespace

// The type is made by create through type_once, as complex_class does.
PyTypeObject* controller_spec_class() { return type_once<create>(); }

}  // namespace plantwright::python
