// An xcb reply, which xcb allocates with malloc, freed when it goes out of scope.
#pragma once

#include <cstdlib>

namespace x11 {

template <typename T>
struct reply {
    T *value;
    explicit reply(T *v) : value(v) {}
    ~reply() { std::free(value); }
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    T *operator->() const { return value; }
    explicit operator bool() const { return value != nullptr; }
};

}  // namespace x11
