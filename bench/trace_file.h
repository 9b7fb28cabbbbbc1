// The file the preloaded tracer writes its log into, memory-backed and mapped here as well, so
// that the benchmark reads every count as the program makes it and the program never waits on
// the disk to write one.
#pragma once

#include <memory>
#include <string>

#include "trace_log.h"

namespace figures {

class trace_file {
  public:
    // Creates the file at its full size and maps it; throws if it cannot.
    trace_file();

    [[nodiscard]] const std::string &path() const { return removal_.path; }
    [[nodiscard]] const trace::log &log() const { return *log_; }

  private:
    // Removes the file's name last, once it is unmapped.
    struct removal {
        std::string path;
        removal() = default;
        removal(const removal &) = delete;
        removal &operator=(const removal &) = delete;
        ~removal();
    };
    struct unmapper {
        void operator()(trace::log *log) const;
    };

    removal removal_;
    std::unique_ptr<trace::log, unmapper> log_;
};

}  // namespace figures
