// taliqor progress: one person's training records (train --session folders)
// read, put in the order they started, and their trend per block and per
// session written as a table (TSV) and drawn as a picture (SVG).
#pragma once
#include <string>
#include <vector>

namespace tq::cli {

// One block of a session, as its summary.json has it.  NaN: no value (a
// block without frames, or without a finite target).
struct ProgressBlock {
    std::string name, kind;
    long long frames = 0;
    bool complete = false;
    double rewardShare = 0, meanAbsZ = 0;
};

struct ProgressSession {
    std::string folder, started, subject, protocol;
    std::vector<ProgressBlock> blocks;
    // Over the training blocks: rewarded frames / frames, and the blocks'
    // mean |Z| weighted by their frames (blocks without one left out).
    double rewardShare = 0, meanAbsZ = 0;
};

// Reads the records, refuses what is not one (naming the file and the fix)
// and sessions of two subjects; in the order they started.  Notes on
// standard error: records that do not say whose they are.
std::vector<ProgressSession> readProgress(const std::vector<std::string> &folders);

// The table: a header, then a line per session and block.
std::string progressTable(const std::vector<ProgressSession> &sessions);

// The picture: reward share (top) and mean |Z| (bottom), one point per
// session and block, and a line through the sessions' values.
std::string progressSvg(const std::vector<ProgressSession> &sessions);

}  // namespace tq::cli
