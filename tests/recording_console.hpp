// A console that keeps what a run writes to each stream, for comparing runs in process.
#pragma once

#include <string>
#include <string_view>

#include "common/console.hpp"

namespace dislocorr::testing_support {

class recording_console final : public console_sink {
  public:
    void write_out(std::string_view text) override { out += text; }
    void flush_out() override {}
    void write_err(std::string_view text) override { err += text; }
    std::string out;
    std::string err;
};

}  // namespace dislocorr::testing_support
