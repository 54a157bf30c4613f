// The subcommands, each given parsed options; both throw Error on failure.
#pragma once
#include <string>
#include <vector>

#include "artifacts.h"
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
    bool keepArtifacts = false;     // count flagged frames in the summary too
    double artifactLimitUv = 0;     // the amplitude rule's limit as given; 0: the default (artifacts.h)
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

// An LSL EEG stream read by live and train (--from-lsl and what goes with it).
struct LslSourceOptions {
    std::string query;          // LSL predicate, e.g. type='EEG'; empty: no stream
    std::string unit;           // overrides the stream's channel units when given
    double seconds = 0;         // stop after this much of the stream; 0: run on
    double resolveTimeout = 5;  // seconds to wait for the stream
    double sourceWait = 10;     // seconds to wait for a lost source to return
};

// taliqor live: an LSL EEG stream in, Z-scores out (LSL and/or an NPY file).
struct LiveOptions {
    LslSourceOptions stream;
    SubjectOptions subject;
    std::string toLsl;  // ZScore stream name; empty: none
    std::string out;    // NPY path; empty: none
    std::string view;   // live view address; empty: none
    long long every = 0;     // frames of --out: every N-th sample; 0: defaultEvery(rate), as score
    long long lslEvery = 1;  // samples of the ZScore stream: every N-th (--lsl-every; 1: every sample)
    double checkSeconds = 5;  // the signal check of the first seconds (artifactsStage.h); 0: none
    double artifactLimitUv = 0;  // the amplitude rule's limit as given; 0: the default (artifacts.h)
};

// taliqor replay: a recording published as an LSL EEG stream.
struct ReplayOptions {
    std::string recording;
    std::vector<std::string> channels;  // empty: all 19 sites
    std::string name;
    double speed = 1;
    bool loop = false;
};

// taliqor train: a training session of a protocol's plan over a recording.
struct TrainOptions {
    std::string protocol;  // the TOML file (docs/training.md)
    std::string recording;
    std::vector<std::string> channels;  // empty: all 19 sites
    SubjectOptions subject;
    long long every = 0;  // 0: defaultEvery(rate), as score
    std::string session;  // the record's folder; empty: none
    std::string subjectId;  // who trains (--subject), written into the record; empty: not said
    bool realtime = false;
    // From an LSL EEG stream instead of a recording (--from-lsl; recording empty).
    LslSourceOptions stream;
    std::string toLsl;  // the feedback as LSL stream NAME (type Feedback); empty: none
    std::string view;       // the training page's address (--view); empty: none
    bool waitStart = false;  // the plan waits for the page's Start (--wait-start)
};

// taliqor progress: the trend over one person's training records.
struct ProgressOptions {
    std::vector<std::string> sessions;  // train --session folders, any order
    std::string out;    // the picture, .svg; empty: none
    std::string table;  // the TSV; empty: standard output
};
void runProgress(const ProgressOptions &options);

// runScore returns the coverage of the database it scored against.
Coverage runScore(const ScoreOptions &options);
void runStream(const StreamOptions &options);
void runTrain(const TrainOptions &options);
void runLive(const LiveOptions &options);
void runReplay(const ReplayOptions &options);

// The artifact rules' settings for a limit given with --artifact-limit (0:
// none given, the default limit, raised where a channel's own swing is larger).
ArtifactSettings artifactSettings(double limitUv);

// taliqor check: whether each channel of a recording looks usable.
struct CheckOptions {
    std::string recording;
    std::vector<std::string> channels;  // empty: all 19 sites
    double artifactLimitUv = 0;  // as ScoreOptions
};
// Returns whether every channel looks usable.
bool runCheck(const CheckOptions &options);

}  // namespace tq::cli
