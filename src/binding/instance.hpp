// The layout of an instance (object header, native value, borrow state), the borrows of its
// value, and the creation and destruction of instances.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "borrow.hpp"
#include "errors.hpp"
#include "object.hpp"

namespace binding {

template <class T>
struct instance {
    PyObject_HEAD
    T value;
    borrow_state borrow;
};

// The Python class bound to the native type T: its type object (set once, when the type is
// created) and the name that conversion errors give as their target.
template <class T>
struct bound_class {
    static inline PyTypeObject* type = nullptr;
    static inline const char* name = nullptr;

    static bool is_instance(handle obj) noexcept { return type != nullptr && PyObject_TypeCheck(obj.ptr(), type); }
    static instance<T>* cast(handle obj) noexcept { return reinterpret_cast<instance<T>*>(obj.ptr()); }
};

// A borrow of an instance's value, shared or exclusive, released when the guard goes. A refused
// borrow leaves the guard empty with the RuntimeError set.
template <class T, bool Exclusive>
class borrow_guard {
public:
    explicit borrow_guard(instance<T>* inst) noexcept : inst_(inst) {
        if (Exclusive ? inst_->borrow.try_exclusive() : inst_->borrow.try_shared()) return;
        inst_ = nullptr;
        if constexpr (Exclusive) {
            raise_already_borrowed();
        } else {
            raise_already_mutably_borrowed();
        }
    }
    borrow_guard(borrow_guard&& other) noexcept : inst_(std::exchange(other.inst_, nullptr)) {}
    borrow_guard(const borrow_guard&) = delete;
    borrow_guard& operator=(const borrow_guard&) = delete;
    borrow_guard& operator=(borrow_guard&&) = delete;
    ~borrow_guard() {
        if (inst_ == nullptr) return;
        if constexpr (Exclusive) {
            inst_->borrow.release_exclusive();
        } else {
            inst_->borrow.release_shared();
        }
    }
    explicit operator bool() const noexcept { return inst_ != nullptr; }
    std::conditional_t<Exclusive, T, const T>& operator*() const noexcept { return inst_->value; }
    std::conditional_t<Exclusive, T, const T>* operator->() const noexcept { return &inst_->value; }

private:
    instance<T>* inst_;
};

template <class T>
using shared_ref = borrow_guard<T, false>;

// The receiver of a member, or null with the mismatch error set. Normally the interpreter has
// checked its class already; a call that bypasses that check gets the mismatch error naming the
// class, with no argument prefix.
template <class T>
instance<T>* receiver(handle self) noexcept {
    if (bound_class<T>::is_instance(self)) return bound_class<T>::cast(self);
    raise_mismatch(self, bound_class<T>::name);
    return nullptr;
}

// The borrow a member takes of its receiver: shared for members that only read, exclusive for
// members that change the value. Empty, with the error set, when the receiver is not an instance
// of T or cannot be borrowed.
template <class T, bool Exclusive>
class receiver_ref {
public:
    explicit receiver_ref(handle self) noexcept {
        if (instance<T>* inst = receiver<T>(self)) ref_.emplace(inst);
    }
    explicit operator bool() const noexcept { return ref_.has_value() && static_cast<bool>(*ref_); }
    decltype(auto) operator*() const noexcept { return **ref_; }

private:
    std::optional<borrow_guard<T, Exclusive>> ref_;
};

// A copy of the value of an instance of T taken under a shared borrow that ends with the copy, or
// nothing, with the error set.
template <class T>
std::optional<T> copy_of(handle obj, const char* argument = nullptr) {
    if (!bound_class<T>::is_instance(obj)) {
        raise_mismatch(obj, bound_class<T>::name, argument);
        return std::nullopt;
    }
    const shared_ref<T> ref(bound_class<T>::cast(obj));
    if (!ref) return std::nullopt;
    return std::optional<T>(*ref);
}

// A new instance of `type` holding `value`, or null with the allocator's error set. The value is
// complete before the allocation, and moving it in only moves pointers and doubles, so an instance
// is never left half-built.
template <class T>
PyObject* make_instance(PyTypeObject* type, T&& value) noexcept {
    using V = std::remove_cvref_t<T>;
    static_assert(std::is_nothrow_constructible_v<V, T&&>);
    const allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* raw = alloc(type, 0);
    if (raw == nullptr) {
        raise_allocation_failure();
        return nullptr;
    }
    auto* inst = reinterpret_cast<instance<V>*>(raw);
    std::construct_at(&inst->value, std::forward<T>(value));
    std::construct_at(&inst->borrow);
    return raw;
}

// The deallocation slot: drop the native value, return the memory, then release the reference a
// heap type's instance holds on its type.
template <class T>
void dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<instance<T>*>(self)->value);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace binding
