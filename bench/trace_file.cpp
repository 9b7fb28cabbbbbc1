/*
 * Makes a zero-filled file the size of one trace::log under /dev/shm and maps it shared, so that
 * counts another process writes through the same path show up in log(). The mapping is released
 * before the name is removed, because removal_ is declared ahead of log_.
 */
#include "trace_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace figures {

namespace {

// Open only while the file is sized and mapped: the mapping outlives it.
class open_file {
  public:
    explicit open_file(int fd) : fd_(fd) {}
    ~open_file() { close(fd_); }
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
    [[nodiscard]] int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

trace_file::removal::~removal() {
    if (!path.empty()) {
        unlink(path.c_str());
    }
}

void trace_file::unmapper::operator()(trace::log *log) const { munmap(log, sizeof(trace::log)); }

trace_file::trace_file() {
    char name[] = "/dev/shm/palcycle-trace-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        throw std::runtime_error("cannot make the trace file");
    }
    const open_file file(fd);
    // Set as soon as the file exists: if a later step throws, removal_ is already built and its
    // destructor deletes the file.
    removal_.path = name;
    if (ftruncate(file.fd(), sizeof(trace::log)) != 0) {
        throw std::runtime_error("cannot make the trace file");
    }
    void *mapped =
        mmap(nullptr, sizeof(trace::log), PROT_READ | PROT_WRITE, MAP_SHARED, file.fd(), 0);
    if (mapped == MAP_FAILED) {
        throw std::runtime_error("cannot map the trace file");
    }
    log_.reset(static_cast<trace::log *>(mapped));
}

}  // namespace figures
