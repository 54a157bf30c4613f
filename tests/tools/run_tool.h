// Runs taliqor-norms as a user would and captures what it prints.
#pragma once
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace normtest {

struct ToolRun {
    int exitCode;
    std::string output;  // standard output and standard error together
};

inline std::string shellQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line, standard error joined to standard output.
inline ToolRun runCommand(const std::string &commandLine) {
    const std::string command = commandLine + " 2>&1";
    ToolRun run{-1, ""};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

inline ToolRun runTool(const std::vector<std::string> &args) {
    std::string command = shellQuote(TALIQOR_NORMS_TOOL);
    for (const std::string &a : args) command.append(" ").append(shellQuote(a));
    return runCommand(command);
}

}  // namespace normtest
