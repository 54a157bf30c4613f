// A training protocol: a small TOML file a person writes (docs/training.md).
// It names the Z-score values trained toward the norm (targets), the rule that
// gives reward, an optional adaptation of that rule, the inhibits that withhold
// reward, and the session's plan of blocks.  Every refusal names the file, the
// line and the fix.
#pragma once
#include <cmath>
#include <string>
#include <vector>

namespace tq::cli {

// A pattern over Z-score labels ("zap/*/alpha", "zrp/{Fz,Cz,Pz}/theta") and
// the line it was written on.
struct LabelPattern {
    std::string text;
    int line = 0;
    // Three parts (measure, site or pair, band or ratio), each "*", a list
    // "{a,b}" or one name.
    std::vector<std::vector<std::string>> parts;
    bool matches(const std::string &label) const;
};

enum class RewardRule { Share, Direction };
enum class BlockKind { Baseline, Training, Rest };
const char *blockKindName(BlockKind kind);

struct Adaptation {
    bool on = false;
    bool adjustsShare = false;  // share rule only: the required share moves instead of the threshold
    double rewardFraction = 0;  // the fraction of frames rewarded it steers toward
    double windowSeconds = 0;
    double stepPerSecond = 0;  // how far the adjusted value moves per second of frames
    double min = 0, max = 0;
    int line = 0;
};

struct RowInhibit {
    LabelPattern rows;
    double above = INFINITY, below = -INFINITY;  // fires when any matched value is > above or < below
};

struct Block {
    std::string name;
    BlockKind kind = BlockKind::Training;
    double seconds = 0;
    int line = 0;
};

struct Protocol {
    std::string path;   // as named on the command line, for messages
    std::string bytes;  // the file as read, copied into the session's record
    std::string name;
    RewardRule rule = RewardRule::Share;
    std::vector<LabelPattern> targets;  // the share rule's; the direction rule's one measure
    int targetsLine = 0;
    double threshold = 0;  // share: |Z| at most this is within; direction: the Z to pass
    double share = 0;      // share rule: the fraction of targets that must be within
    int direction = 1;     // direction rule: +1 above, -1 below
    long long holdMs = 0, refractoryMs = 0;
    int rewardLine = 0;
    Adaptation adapt;
    std::vector<RowInhibit> inhibits;
    double amplitudeLimitUv = 0;  // the artifact detector's amplitude limit; 0: its default
    std::vector<Block> blocks;    // in order, repeats spelled out
};

// Error "FILE:LINE: what; fix" for anything the protocol cannot be run with.
Protocol parseProtocol(const std::string &text, const std::string &path);
Protocol readProtocol(const std::string &path);

// "FILE:LINE: text" as every protocol message begins.
std::string protocolMessage(const std::string &path, int line, const std::string &text);

}  // namespace tq::cli
