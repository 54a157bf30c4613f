// Running the command from a test and reading what it wrote: a file's whole
// text, and a shell line's exit status with its standard output and error.
#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tq::testcli {

inline std::string readText(const std::filesystem::path &p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Result {
    int status;       // the exit status, -1 when killed by a signal
    std::string out;  // standard output, with standard error when the runner joins them
    std::string err;
};

// Runs a shell line in the current folder; its standard output and error
// together in out, in the order written.
inline Result run(const std::string &line) {
    const std::string full = "{ " + line + "; } >cmd.out 2>&1";
    const int rc = std::system(full.c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readText("cmd.out"), {}};
    std::filesystem::remove("cmd.out");
    return r;
}

// Runs a bash command line in dir; standard output and error apart.
inline Result shell(const std::string &cmd, const std::filesystem::path &dir) {
    const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
    const std::string line = "cd '" + dir.string() + "' && /bin/bash -c '" + cmd + "' >'" + out.string() +
                             "' 2>'" + err.string() + "'";
    const int rc = std::system(line.c_str());
    Result r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readText(out), readText(err)};
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

}  // namespace tq::testcli
