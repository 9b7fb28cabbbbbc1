/*
 * Writes the program's messages to stderr and prepares text for them; the way out when memory is
 * gone uses only say, description and _exit, none of which needs the heap.
 */
#include "display/messages.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace display {

void say(const char *what, const char *why) {
    // Without a reason two pieces are empty and add no bytes; `what` must not be null, as strlen
    // reads it.
    const char *const pieces[] = {"palcycle: ", what, why != nullptr ? ": " : "",
                                  why != nullptr ? why : "", "\n"};
    iovec parts[std::size(pieces)];
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
        parts[i] = {const_cast<char *>(pieces[i]), std::strlen(pieces[i])};
    }
    [[maybe_unused]] const ssize_t written =
        writev(STDERR_FILENO, parts, static_cast<int>(std::size(parts)));
}

const char *description(int error) {
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "unknown error";
}

bool memory_is_short() {
    constexpr std::size_t start_up_block = 4u << 20;
    void *probe =
        mmap(nullptr, start_up_block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        return true;
    }
    munmap(probe, start_up_block);
    return false;
}

std::string said_back(const char *text, std::size_t longest) {
    // One character past the limit is enough to show that the text was cut: with `longest` 3,
    // "abcdef" is copied as "abcd" and returned as "abc...".
    std::string said(text, strnlen(text, longest + 1));
    for (char &c : said) {
        if (c < ' ' || c > '~') {
            c = '?';
        }
    }
    if (said.size() > longest) {
        said.resize(longest);
        said += "...";
    }
    return said;
}

void exit_out_of_memory() {
    say("out of memory", description(ENOMEM));
    _exit(EXIT_FAILURE);
}

}  // namespace display
