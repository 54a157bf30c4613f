// The subcommands, each given parsed options; both throw Error on failure.
#pragma once
#include <string>
#include <vector>

namespace tq::cli {

struct SubjectOptions {
    float age = 0;
    int eyesOpen = 0;
    int hardware = 0;
};

struct ScoreOptions {
    std::string recording;
    std::vector<std::string> channels;  // empty: all 19 sites
    SubjectOptions subject;
    long long every = 1;
    std::string out;  // empty: <recording stem>.zscores.npy in the working directory
};

struct StreamOptions {
    std::string input;  // empty or "-": standard input
    std::vector<std::string> channels;
    SubjectOptions subject;
    long long rate = 0;
};

void runScore(const ScoreOptions &options);
void runStream(const StreamOptions &options);

// SIGINT and SIGTERM set a flag; the loops stop and clean up.
void installInterruptHandler();
bool wasInterrupted();

}  // namespace tq::cli
