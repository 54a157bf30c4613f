// The subcommands, each given parsed options; both throw Error on failure.
#pragma once
#include <string>
#include <vector>

#include "session.h"

namespace tq::cli {

struct SubjectOptions {
    float age = 0;
    int eyesOpen = 0;
    int hardware = 0;
    NormsOptions norms;  // --norms, --allow-missing-norms, --allow-nonfinite
};

struct ScoreOptions {
    std::string command = "score";  // or "demo", for the sidecar
    std::string recording;
    std::vector<std::string> channels;  // empty: all 19 sites
    SubjectOptions subject;
    long long every = 0;  // 0: the default, about 10 frames per second (see defaultEvery)
    std::string out;      // empty: <recording stem>.zscores.npy in the working directory
};

// --every without a value: rate/10 samples, 10 frames per second at rates
// that divide by 10 (every sample only when asked: --every 1).
inline long long defaultEvery(int rate) { return rate >= 20 ? rate / 10 : 1; }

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
