// Every failure the command reports: one message, shown once, then a non-zero exit.
#pragma once
#include <stdexcept>
#include <string>

namespace tq::cli {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tq::cli
