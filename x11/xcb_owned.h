// What xcb hands over for the program to free: replies, events and errors, each in memory of its
// own from malloc. Held in these, each is freed once, when its owner goes.
#pragma once

#include <cstdlib>
#include <memory>

namespace x11 {

struct free_memory {
    void operator()(void *memory) const { std::free(memory); }
};

template <typename T>
using owned = std::unique_ptr<T, free_memory>;

// Takes over what xcb returned, null or not.
template <typename T>
owned<T> own(T *memory) {
    return owned<T>(memory);
}

}  // namespace x11
