// Shared pieces of the fuzz targets: a reader that takes typed values off the
// front of the input (running dry yields zeros, never reads past the end),
// and a check that aborts, which libFuzzer and the replay runner both report.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

namespace tq::fuzz {

class Input {
public:
    Input(const uint8_t *data, std::size_t size) : rest_(data, size) {}

    template <typename T>
    T take() {
        T v{};
        const std::size_t n = rest_.size() < sizeof v ? rest_.size() : sizeof v;
        if (n > 0) std::memcpy(&v, rest_.data(), n);
        rest_ = rest_.subspan(n);
        return v;
    }
    uint8_t byte() { return take<uint8_t>(); }

    // Up to n bytes, fewer at the end of the input.
    std::span<const uint8_t> bytes(std::size_t n) {
        const std::size_t k = n < rest_.size() ? n : rest_.size();
        const auto out = rest_.first(k);
        rest_ = rest_.subspan(k);
        return out;
    }
    std::size_t left() const { return rest_.size(); }
    bool empty() const { return rest_.empty(); }

private:
    std::span<const uint8_t> rest_;
};

// A fresh directory for the files a target writes on every input: on the
// memory file system when there is one (no disk writes, no write-back on
// truncation), else in the system's temporary directory.
inline std::string scratchDir(const std::string &tag) {
    std::string pattern = "/dev/shm/taliqor-" + tag + "-XXXXXX";
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern.data()) != nullptr) return pattern;
    pattern = (std::filesystem::temp_directory_path() / ("taliqor-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        std::abort();
    }
    return pattern;
}

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace tq::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::tq::fuzz::fail(#cond, __FILE__, __LINE__))
