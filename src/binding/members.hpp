// Generic binders: each turns a native function or field into an entry point with the calling
// convention, argument binding, borrows, conversions and errors of the boundary, so that every
// member of a class is one row of its table.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "arguments.hpp"
#include "convert.hpp"
#include "docstring.hpp"
#include "fixed_string.hpp"
#include "guard.hpp"
#include "instance.hpp"
#include "type_builder.hpp"

namespace binding {

// -- what a native function looks like ---------------------------------------------------------

// A member function: its class is the receiver, borrowed shared when the function is const and
// exclusively otherwise. A free function whose first parameter is `const T&` has T as its
// receiver.
template <class F>
struct signature;

template <class R, class T, bool Const, bool Nothrow, class... A>
struct member_signature {
    using result = R;
    using self = T;
    using parameters = std::tuple<A...>;
    static constexpr bool exclusive = !Const;
    static constexpr bool nothrow = Nothrow;
};

template <class R, class T, class... A>
struct signature<R (T::*)(A...)> : member_signature<R, T, false, false, A...> {};
template <class R, class T, class... A>
struct signature<R (T::*)(A...) noexcept> : member_signature<R, T, false, true, A...> {};
template <class R, class T, class... A>
struct signature<R (T::*)(A...) const> : member_signature<R, T, true, false, A...> {};
template <class R, class T, class... A>
struct signature<R (T::*)(A...) const noexcept> : member_signature<R, T, true, true, A...> {};

template <class R, class Self, class... A, bool Nothrow>
struct signature<R (*)(const Self&, A...) noexcept(Nothrow)> {
    using result = R;
    using self = Self;
    using parameters = std::tuple<A...>;
    static constexpr bool exclusive = false;
    static constexpr bool nothrow = Nothrow;
};

// -- arguments ---------------------------------------------------------------------------------

// How a parameter of type P holds its converted argument: a bound class taken by const reference
// keeps a shared borrow of the caller's instance; anything else is converted into a value.
template <class P>
struct argument {
    using value_type = std::remove_cvref_t<P>;
    using holder = std::optional<value_type>;
    static bool convert(holder& out, handle obj, const char* name) {
        out = converter<value_type>::from_python(obj, name);
        return out.has_value();
    }
    static value_type& get(holder& held) noexcept { return *held; }
};

template <class U>
    requires bound_value<U>
struct argument<const U&> {
    using holder = std::optional<shared_ref<U>>;
    static bool convert(holder& out, handle obj, const char* name) noexcept {
        if (!bound_class<U>::is_instance(obj)) {
            raise_mismatch(obj, bound_class<U>::name, name);
            return false;
        }
        out.emplace(bound_class<U>::cast(obj));
        if (*out) return true;
        out.reset();
        return false;
    }
    static const U& get(holder& held) noexcept { return **held; }
};

template <class Parameters>
struct arguments;

template <class... P>
struct arguments<std::tuple<P...>> {
    static constexpr std::size_t count = sizeof...(P);
    using holders = std::tuple<typename argument<P>::holder...>;

    // Converts in declaration order; the first failure ends the conversion with its error set.
    template <std::size_t N>
    static bool convert(holders& held, const std::array<PyObject*, N>& slots, const std::array<const char*, N>& names) {
        const auto each = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (argument<P>::convert(std::get<I>(held), slots[I], names[I]) && ...);
        };
        return each(std::index_sequence_for<P...>{});
    }

    template <class Call>
    static decltype(auto) apply(holders& held, Call&& call) {
        return std::apply([&](auto&... each) -> decltype(auto) { return call(argument<P>::get(each)...); }, held);
    }
};

// Runs a native call and converts its result; None for a call that returns nothing.
template <class Call>
PyObject* result_of(Call&& call) {
    using R = decltype(call());
    if constexpr (std::is_void_v<R>) {
        call();
        return Py_NewRef(Py_None);
    } else {
        return to_python(call());
    }
}

template <auto Fn>
using signature_of = signature<decltype(Fn)>;

// -- methods -----------------------------------------------------------------------------------

// The first N elements of a tuple type.
template <std::size_t N, class Tuple, class Indices = std::make_index_sequence<N>>
struct leading;
template <std::size_t N, class Tuple, std::size_t... I>
struct leading<N, Tuple, std::index_sequence<I...>> {
    using type = std::tuple<std::tuple_element_t<I, Tuple>...>;
};

template <class Tuple>
struct values_of;
template <class... P>
struct values_of<std::tuple<P...>> {
    using type = std::tuple<std::remove_cvref_t<P>...>;
};

// A native call with the receiver borrowed and the arguments converted in declaration order.
template <auto Fn>
struct direct_call {
    template <std::size_t N>
    static PyObject* run(handle self, const std::array<PyObject*, N>& slots, const std::array<const char*, N>& names) {
        using sig = signature_of<Fn>;
        using call_args = arguments<typename sig::parameters>;
        static_assert(call_args::count == N, "one name per parameter");
        const receiver_ref<typename sig::self, sig::exclusive> target(self);
        if (!target) return nullptr;
        typename call_args::holders held;
        if (!call_args::convert(held, slots, names)) return nullptr;
        if constexpr (!sig::nothrow) prepare_for_native_exceptions();
        return result_of([&]() -> decltype(auto) {
            return call_args::apply(held, [&](auto&... values) { return std::invoke(Fn, *target, values...); });
        });
    }
};

// A native call that needs a context built around it, handed to it as its last parameter (a
// writer that lets the interpreter go while it waits, for one). A Context provides
//   static bool releases_interpreter() noexcept;  asked once per call, once the receiver is known:
//                                                 whether the call runs with the interpreter let go
//   explicit Context(bool releases) noexcept;     made once the arguments are converted
//   argument() noexcept;                          what the last parameter receives
//   bool failed() const noexcept;                 the context ended the call with an error set
// and is gone, with the interpreter held again, before the result is converted.
//
// A call that lets the interpreter go works on copies of its receiver and arguments taken at the
// start: other threads may meanwhile read or assign the objects they came from. Otherwise the
// interpreter stays with the call, so no other thread can touch the receiver, and a shared
// borrow of it, taken once the context is made, serves without a copy. (A context may still let
// the interpreter go for a moment; the borrow then keeps the receiver as it is.)
template <auto Fn, class Context>
struct context_call {
    template <std::size_t N>
    static PyObject* run(handle self, const std::array<PyObject*, N>& slots, const std::array<const char*, N>& names) {
        using sig = signature_of<Fn>;
        using Self = typename sig::self;
        using all_parameters = typename sig::parameters;
        static_assert(std::tuple_size_v<all_parameters> == N + 1, "one name per parameter but the context's");
        static_assert(
            std::is_same_v<std::tuple_element_t<N, all_parameters>, decltype(std::declval<Context&>().argument())>,
            "the last parameter takes the context's argument");
        using args = arguments<typename values_of<typename leading<N, all_parameters>::type>::type>;
        if constexpr (!sig::nothrow) prepare_for_native_exceptions();
        instance<Self>* const target = receiver<Self>(self);
        if (target == nullptr) return nullptr;
        const bool releases = Context::releases_interpreter();
        std::optional<Self> copy;
        if (releases) {
            const shared_ref<Self> original(target);
            if (!original) return nullptr;
            copy.emplace(*original);
        }
        typename args::holders held;
        if (!args::convert(held, slots, names)) return nullptr;
        std::optional<typename sig::result> result;
        {
            Context context(releases);
            const auto run = [&](const Self& value) {
                result.emplace(args::apply(
                    held, [&](auto&... values) { return std::invoke(Fn, value, values..., context.argument()); }));
            };
            if (releases) {
                run(*copy);
            } else {
                const shared_ref<Self> borrowed(target);
                if (!borrowed) return nullptr;
                run(*borrowed);
            }
            if (context.failed()) return nullptr;
        }
        return to_python(std::move(*result));
    }
};

// METH_FASTCALL | METH_KEYWORDS methods: bind, then run the call, which borrows the receiver,
// converts the arguments in order, calls and converts the result; every borrow is released on
// every path.
template <class Call, fixed_string Owner, fixed_string... Params>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, sizeof...(Params)> names{Params.c_str()...};
        std::array<PyObject*, sizeof...(Params)> slots{};
        if (!bind(Owner.c_str(), names, slots, args, nargsf, kwnames)) return nullptr;
        return Call::run(self, slots, names);
    });
}

// METH_NOARGS methods: the interpreter has refused any argument already.
template <auto Fn>
PyObject* noargs_method(PyObject* self, PyObject*) noexcept {
    using sig = signature_of<Fn>;
    return guarded([&]() -> PyObject* {
        const receiver_ref<typename sig::self, sig::exclusive> target(self);
        if (!target) return nullptr;
        if constexpr (!sig::nothrow) prepare_for_native_exceptions();
        return result_of([&]() -> decltype(auto) { return std::invoke(Fn, *target); });
    });
}

// METH_STATIC | METH_NOARGS: a function of nothing.
template <auto Fn>
PyObject* static_method_call(PyObject*, PyObject*) noexcept {
    return guarded([] { return result_of(Fn); });
}

// The stored docstring of a method "Class.member": its text signature, built from the row's names,
// then the prose.
template <fixed_string Owner, class Prose, fixed_string... Params>
constexpr const char* method_doc() noexcept {
    return docstring<member_name<Owner>(), Prose::text, "$self", Params...>.c_str();
}

template <class Call, fixed_string Owner, class Prose, fixed_string... Params>
PyMethodDef fastcall_row() noexcept {
    return {Owner.after_dot(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_method<Call, Owner, Params...>)),
            METH_FASTCALL | METH_KEYWORDS, method_doc<Owner, Prose, Params...>()};
}

// Method-table rows: the function, the owner "Class.member" that errors name, the parameter
// names, and the prose of the docstring, if any ("..."_doc). A method without parameters takes
// METH_NOARGS.
template <auto Fn, fixed_string Owner, fixed_string... Params, class Prose = prose<"">>
PyMethodDef method(Prose = {}) noexcept {
    if constexpr (sizeof...(Params) == 0) {
        return {Owner.after_dot(), noargs_method<Fn>, METH_NOARGS, method_doc<Owner, Prose>()};
    } else {
        return fastcall_row<direct_call<Fn>, Owner, Prose, Params...>();
    }
}

// A method called with a Context around it (see context_call).
template <auto Fn, class Context, fixed_string Owner, fixed_string... Params, class Prose = prose<"">>
PyMethodDef context_method(Prose = {}) noexcept {
    return fastcall_row<context_call<Fn, Context>, Owner, Prose, Params...>();
}

// A function of nothing, called on the class.
template <auto Fn, fixed_string Owner, class Prose = prose<"">>
PyMethodDef static_method(Prose = {}) noexcept {
    return {Owner.after_dot(), static_method_call<Fn>, METH_STATIC | METH_NOARGS,
            docstring<member_name<Owner>(), Prose::text>.c_str()};
}

inline constexpr PyMethodDef end_of_methods{nullptr, nullptr, 0, nullptr};

// -- constructors ------------------------------------------------------------------------------

// The value a constructor builds from its converted arguments, in declaration order.
template <class T, class... A>
T make(A... values) noexcept(noexcept(T{std::move(values)...})) {
    return T{std::move(values)...};
}

template <class F>
struct factory_signature;
template <class T, class... A, bool Nothrow>
struct factory_signature<T (*)(A...) noexcept(Nothrow)> {
    using result = T;
    using parameters = std::tuple<A...>;
    static constexpr bool nothrow = Nothrow;
};

// tp_new: bind the tuple and dictionary, convert each argument in order (the first failure ends
// the call, and no object is made), build the value, then allocate the instance of the type the
// interpreter passed in.
template <auto Factory, fixed_string Owner, fixed_string... Params>
PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using sig = factory_signature<decltype(Factory)>;
    using call_args = arguments<typename sig::parameters>;
    static_assert(call_args::count == sizeof...(Params), "one name per parameter");
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, sizeof...(Params)> names{Params.c_str()...};
        std::array<PyObject*, sizeof...(Params)> slots{};
        if (!bind(Owner.c_str(), names, slots, args, kwargs)) return nullptr;
        typename call_args::holders held;
        if (!call_args::convert(held, slots, names)) return nullptr;
        if constexpr (!sig::nothrow) prepare_for_native_exceptions();
        return make_instance(type,
                             call_args::apply(held, [](auto&... values) { return Factory(std::move(values)...); }));
    });
}

// The constructor row of class `Class`: the factory, the parameter names and the prose of the
// class docstring, if any ("..."_doc).
template <auto Factory, fixed_string Class, fixed_string... Params, class Prose = prose<"">>
constexpr constructor_row constructor(Prose = {}) noexcept {
    return {Class.c_str(), docstring<Class, Prose::text, Params...>.c_str(),
            new_instance<Factory, Class + ".__new__", Params...>};
}

// -- properties --------------------------------------------------------------------------------

template <class Member>
struct member_traits;
template <class T, class F>
struct member_traits<F T::*> {
    using owner = T;
    using field = F;
};

// Reads a field, or the result of a const nullary member function, under a shared borrow.
template <auto Getter, class Owner>
PyObject* get_property(PyObject* self, void*) noexcept {
    return guarded([&]() -> PyObject* {
        const receiver_ref<Owner, false> target(self);
        if (!target) return nullptr;
        return to_python(std::invoke(Getter, *target));
    });
}

// Replaces the field whole. The new value is converted before the receiver is borrowed, so a
// failed conversion (which may run the caller's code) leaves the instance as it was.
template <auto Field, fixed_string Name>
int set_property(PyObject* self, PyObject* value, void*) noexcept {
    using traits = member_traits<decltype(Field)>;
    return guarded_status([&] {
        if (value == nullptr) {
            raise_cannot_delete();
            return false;
        }
        std::optional<typename traits::field> converted =
            converter<typename traits::field>::from_python(value, Name.c_str());
        if (!converted) return false;
        const receiver_ref<typename traits::owner, true> target(self);
        if (!target) return false;
        (*target).*Field = std::move(*converted);
        return true;
    });
}

// Property rows: the field or getter, the name, and the docstring ("..."_doc), stored as it stands.

// A read and write property over a field.
template <auto Field, fixed_string Name, class Prose>
constexpr PyGetSetDef field(Prose) noexcept {
    using owner = typename member_traits<decltype(Field)>::owner;
    return {Name.c_str(), get_property<Field, owner>, set_property<Field, Name>, Prose::text.c_str(), nullptr};
}

// A read-only property over a field or a const nullary member function.
template <auto Getter, fixed_string Name, class Prose>
constexpr PyGetSetDef readonly(Prose) noexcept {
    using owner = typename member_traits<decltype(Getter)>::owner;
    return {Name.c_str(), get_property<Getter, owner>, nullptr, Prose::text.c_str(), nullptr};
}

inline constexpr PyGetSetDef end_of_properties{nullptr, nullptr, nullptr, nullptr, nullptr};

// -- slots -------------------------------------------------------------------------------------

// A unary or text slot: a shared borrow of the operand and one native function of its value.
template <auto Fn, class T>
PyObject* unary(PyObject* self) noexcept {
    return guarded([&]() -> PyObject* {
        const receiver_ref<T, false> target(self);
        if (!target) return nullptr;
        if constexpr (!std::is_nothrow_invocable_v<decltype(Fn), const T&>) prepare_for_native_exceptions();
        return to_python(std::invoke(Fn, *target));
    });
}

// A copy of the value of an instance of T, or nothing (and no error set) when `obj` is not one or
// cannot be borrowed.
template <class T>
std::optional<T> try_value(handle obj) noexcept {
    static_assert(std::is_nothrow_copy_constructible_v<T>);
    if (!bound_class<T>::is_instance(obj)) return std::nullopt;
    instance<T>* inst = bound_class<T>::cast(obj);
    if (!inst->borrow.try_shared()) return std::nullopt;
    std::optional<T> value(inst->value);
    inst->borrow.release_shared();
    return value;
}

// The operator rule: both operands must be instances of T, else NotImplemented, so that the
// interpreter tries the other operand and finally raises its own TypeError. There are no mixed
// or reflected forms.
template <class T, class Op>
PyObject* binary(PyObject* left, PyObject* right) noexcept {
    static_assert(std::is_nothrow_invocable_v<Op, T, T>);
    const std::optional<T> a = try_value<T>(left);
    if (!a) Py_RETURN_NOTIMPLEMENTED;
    const std::optional<T> b = try_value<T>(right);
    if (!b) Py_RETURN_NOTIMPLEMENTED;
    return to_python(Op{}(*a, *b));
}

}  // namespace binding
