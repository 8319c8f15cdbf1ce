// A small owning handle for a PyObject reference. It releases the reference
// when it goes out of scope; release() hands the reference on. It exists so
// that failure paths that return early cannot leak what was made before them.
#pragma once

#include "lib.h"

namespace qel {

template <typename T = PyObject>
class Own {
  public:
    Own() = default;
    // Takes ownership of a new reference (which may be null).
    static Own steal(T *p) { return Own(p); }
    // Takes a new reference to a borrowed object.
    static Own borrow(T *p) {
        Py_XINCREF(reinterpret_cast<PyObject *>(p));
        return Own(p);
    }
    Own(const Own &) = delete;
    Own &operator=(const Own &) = delete;
    Own(Own &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Own &operator=(Own &&o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~Own() { reset(); }

    T *get() const { return p_; }
    PyObject *obj() const { return reinterpret_cast<PyObject *>(p_); }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives up ownership and returns the reference.
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    // Drops the held reference, optionally taking a new one.
    void reset(T *p = nullptr) {
        T *old = p_;
        p_ = p;
        Py_XDECREF(reinterpret_cast<PyObject *>(old));
    }

  private:
    explicit Own(T *p) : p_(p) {}
    T *p_ = nullptr;
};

using OwnObj = Own<PyObject>;

}  // namespace qel
