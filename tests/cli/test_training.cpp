// Training protocols and the training decision.
//  - Malformed protocols, each refused with the file, the line and the fix;
//    patterns resolved against a run's labels and norms.
//  - The decision recomputed: `taliqor score --every 1` and `taliqor train
//    --every 1 --session DIR` run on data/S001R02.edf, and the rule of
//    docs/training.md, written again here from that text, turns score's
//    Z-scores and the recording's raw samples into the feedback TSV, which
//    must equal the command's byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <edflib.h>
#include <nlohmann/json.hpp>

#include "error.h"
#include "normdb.h"
#include "protocol.h"
#include "training.h"
#include "zscoreLabels.h"
#include "command_line.h"

namespace fs = std::filesystem;
using namespace tq::cli;

namespace {

using tq::testcli::readText;
using tq::testcli::Result;
using tq::testcli::run;

// ---------------------------------------------------------------- refusals

// A valid share protocol; each case below changes one thing in it.
const char *kValid = R"(name = "valid"
[targets]
rows = ["zap/*/alpha"]
[reward]
rule = "share"
threshold = 1.5
share = 0.7
hold_ms = 250
refractory_ms = 500
[[block]]
name = "training"
kind = "training"
seconds = 60
)";

struct Refusal {
    const char *what;
    std::string text;
    int line;
    const char *says;  // part of the message: what is wrong and the fix
};

// Changes the first occurrence. If from is absent, the expectation fails and replace throws
// std::out_of_range, so a case cannot run on with the text unchanged.
std::string replaced(std::string s, const std::string &from, const std::string &to) {
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
}

TEST(ProtocolFile, ValidProtocolReads) {
    const Protocol p = parseProtocol(kValid, "ok.toml");
    EXPECT_EQ(p.rule, RewardRule::Share);
    EXPECT_EQ(p.threshold, 1.5);
    EXPECT_EQ(p.holdMs, 250);
    ASSERT_EQ(p.blocks.size(), 1u);
    // The protocol keeps the text it was read from, byte for byte, which is what lets a session
    // folder hold an exact copy.
    EXPECT_EQ(p.bytes, kValid);
}

TEST(ProtocolFile, MalformedProtocolsAreRefusedWithLineAndFix) {
    const std::string v = kValid;
    const Refusal cases[] = {
        {"unknown key", replaced(v, "share = 0.7", "shaer = 0.7"), 7,
         "unknown key 'shaer' in [reward] (rule \"share\"); its keys are"},
        {"unknown table", v + "[reward_extra]\nx = 1\n", 14, "unknown key 'reward_extra' in the protocol"},
        {"bad TOML", replaced(v, "[reward]", "[reward"), 4, "not valid TOML"},
        {"threshold out of range", replaced(v, "threshold = 1.5", "threshold = 25"), 6, "from 0.1 to 10"},
        {"threshold not a number", replaced(v, "threshold = 1.5", "threshold = \"1.5\""), 6, "from 0.1 to 10"},
        {"share above one", replaced(v, "share = 0.7", "share = 1.5"), 7, "share must be a number from 0.01 to 1"},
        {"hold not whole ms", replaced(v, "hold_ms = 250", "hold_ms = 2.5"), 8, "whole number of milliseconds"},
        {"negative refractory", replaced(v, "refractory_ms = 500", "refractory_ms = -1"), 9, "from 0 to 60000"},
        {"block without time", replaced(v, "seconds = 60\n", ""), 10, "has no time; add seconds"},
        {"block of zero time", replaced(v, "seconds = 60", "seconds = 0"), 13, "seconds must be a number from 0.1"},
        {"unknown block kind", replaced(v, "kind = \"training\"", "kind = \"train\""), 12,
         "\"baseline\", \"training\" or \"rest\""},
        {"no training block", replaced(v, "kind = \"training\"", "kind = \"baseline\""), 10,
         "no block of kind \"training\""},
        {"no plan", v.substr(0, v.find("[[block]]")), 1, "no session plan; add [[block]]"},
        {"no reward",
         replaced(v, "[reward]\nrule = \"share\"\nthreshold = 1.5\nshare = 0.7\nhold_ms = 250\nrefractory_ms = 500\n",
                  ""),
         1, "no [reward] table"},
        {"pattern of two parts", replaced(v, "zap/*/alpha", "zap/alpha"), 3, "must have three parts"},
        {"pattern with a bad list", replaced(v, "zap/*/alpha", "zap/{Fz,}/alpha"), 3, "is not understood"},
        {"unknown rule", replaced(v, "rule = \"share\"", "rule = \"ratio\""), 5,
         "rule must be \"share\" or \"direction\""},
        {"targets with the direction rule",
         replaced(v, "rule = \"share\"\nthreshold = 1.5\nshare = 0.7",
                  "rule = \"direction\"\nmeasure = \"zap/Pz/alpha\"\ndirection = \"above\"\nthreshold = 0.5"),
         2, "remove [targets]"},
        {"direction neither way",
         "[reward]\nrule = \"direction\"\nmeasure = \"zap/Pz/alpha\"\ndirection = \"up\"\nthreshold = 0.5\n"
         "[[block]]\nname = \"t\"\nkind = \"training\"\nseconds = 5\n",
         4, "direction must be \"above\" or \"below\""},
        {"adaptation bounds miss the start",
         v + "[adapt]\nadjust = \"threshold\"\nreward_fraction = 0.6\nwindow_s = 30\nstep_per_s = 0.05\nmin = 2\nmax = "
             "3\n",
         14, "lies outside min 2 to max 3; widen the bounds"},
        {"adaptation bounds reversed",
         v + "[adapt]\nadjust = \"threshold\"\nreward_fraction = 0.6\nwindow_s = 30\nstep_per_s = 0.05\nmin = 2\nmax = "
             "1\n",
         20, "max must be greater than min"},
        {"adaptation fraction of one",
         v + "[adapt]\nadjust = \"threshold\"\nreward_fraction = 1\nwindow_s = 30\nstep_per_s = 0.05\nmin = 1\nmax = "
             "2\n",
         16, "reward_fraction must be a number from 0.01 to 0.99"},
        {"inhibit without bound", v + "[[inhibit]]\nrows = \"zap/*/beta\"\n", 14, "has no bound; add above"},
        {"inhibit of unknown key", v + "[[inhibit]]\nrows = \"zap/*/beta\"\nabove = 2\nbellow = 1\n", 17,
         "unknown key 'bellow'"},
        {"amplitude limit of zero", v + "[amplitude]\nlimit_uv = 0\n", 15, "limit_uv must be a number from 1"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parseProtocol(c.text, "bad.toml");
            // Reached when nothing was thrown. An exception that is not an Error is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const Error &e) {
            const std::string m = e.what();
            // rfind with position 0 pins the file and line to the start of the message; the next
            // check finds its wording anywhere.
            EXPECT_EQ(m.rfind("bad.toml:" + std::to_string(c.line) + ": ", 0), 0u) << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
        }
    }
}

// The labels of a 4-channel run (Fz Cz Pz O2) and norms for all but O2's rows.
struct Run4 {
    FrameLayout layout = FrameLayout::of(4);
    std::vector<int8_t> positions = {4, 9, 14, 18};
    // Built from layout and positions, so it has to be declared after both.
    std::vector<std::string> labels = zscoreLabels(layout, positions);
    std::vector<bool> norms;
    Run4() {
        norms.assign(labels.size(), true);
        // The slashes on both sides match O2 as a site of its own; a pair such as Pz-O2 has no
        // slash before O2 and keeps its norms.
        for (std::size_t v = 0; v < labels.size(); ++v)
            if (labels[v].find("/O2/") != std::string::npos) norms[v] = false;
    }
};

TEST(ProtocolFile, PatternsAreResolvedAgainstTheRunsLabelsAndNorms) {
    const Run4 run;
    const struct {
        const char *what;
        std::string text;
        int line;
        const char *says;
    } cases[] = {
        {"a site not scored", replaced(kValid, "zap/*/alpha", "zap/Fp1/alpha"), 3, "matches no Z-score of this run"},
        {"a band misspelt", replaced(kValid, "zap/*/alpha", "zap/*/Alpha"), 3, "matches no Z-score of this run"},
        {"only rows without norms", replaced(kValid, "zap/*/alpha", "zrp/O2/*"), 3, "only Z-scores without norms"},
        {"an inhibit matching nothing", std::string(kValid) + "[[inhibit]]\nrows = \"zco/Fz-O1/*\"\nabove = 2\n", 15,
         "[[inhibit]] rows 'zco/Fz-O1/*' matches no Z-score"},
        {"a direction measure naming three",
         "[reward]\nrule = \"direction\"\nmeasure = \"zap/{Fz,Cz,Pz}/alpha\"\ndirection = \"above\"\nthreshold = 0.5\n"
         "[[block]]\nname = \"t\"\nkind = \"training\"\nseconds = 5\n",
         3, "matches 3 Z-scores; the direction rule trains one"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Parsing stands outside the try on purpose: these protocols are well formed, and the
        // refusal has to come from the Trainer, which is the first to see the run's labels and
        // norms.
        const Protocol p = parseProtocol(c.text, "bad.toml");
        try {
            Trainer t(p, run.labels, run.norms, 160, 16);
            ADD_FAILURE() << "accepted";
        } catch (const Error &e) {
            const std::string m = e.what();
            EXPECT_EQ(m.rfind("bad.toml:" + std::to_string(c.line) + ": ", 0), 0u) << m;
            EXPECT_NE(m.find(c.says), std::string::npos) << m;
        }
    }
    // Of a pattern's matches, those without norms are left out: 3 of zap/*/alpha's 4.
    const Protocol p = parseProtocol(kValid, "ok.toml");
    EXPECT_EQ(Trainer(p, run.labels, run.norms, 160, 16).targetValues().size(), 3u);
}

TEST(ProtocolFile, ShippedExamplesReadAndResolveOnNineteenSites) {
    std::vector<int8_t> all(19);
    for (int i = 0; i < 19; ++i) all[i] = static_cast<int8_t>(i);
    const FrameLayout layout = FrameLayout::of(19);
    const std::vector<std::string> labels = zscoreLabels(layout, all);
    int seen = 0;
    for (const auto &e : fs::directory_iterator(fs::path(TQ_REPO_DIR) / "protocols")) {
        if (e.path().extension() != ".toml") continue;
        SCOPED_TRACE(e.path().filename().string());
        const Protocol p = readProtocol(e.path().string());
        EXPECT_EQ(p.bytes.rfind("# ", 0), 0u) << "each example opens with a comment on what it trains";
        // Norms are given for every label, so an example that resolves to nothing here has a
        // pattern that matches no label.
        const Trainer t(p, labels, std::vector<bool>(labels.size(), true), 256, 25);
        EXPECT_GT(t.targetValues().size(), 0u);
        ++seen;
    }
    // The fixed count keeps an empty folder from passing with nothing checked. A new example in
    // the folder means a new number here.
    EXPECT_EQ(seen, 4);
}

// ------------------------------------------------------- the recomputation

// The protocols the command is run with: their parameters, and their text.
struct Params {
    bool share = true;  // the share rule; otherwise the direction rule
    std::vector<std::string> targets;
    // required is the share of targets that must be within the threshold. The direction rule has
    // no such key, and recompute uses 1 for it.
    double threshold = 0, required = 1;
    // 1 rewards values above the threshold, -1 values below it.
    int direction = 1;
    long long holdMs = 0, refractoryMs = 0;
    bool adapt = false, adaptShare = false;
    // goal is the fraction of rewarded frames that adaptation steers to; lo and hi bound the
    // threshold or the required share, whichever adaptShare picks.
    double goal = 0, windowS = 0, stepPerS = 0, lo = 0, hi = 0;
    std::string inhibitRows;
    // No value is greater than infinity or less than minus infinity, so a bound left at its
    // default cannot fire; protocolText also leaves such a bound out of the file.
    double inhibitAbove = INFINITY, inhibitBelow = -INFINITY;
    // Zero stands for no limit in the protocol: the [amplitude] table is then not written, and
    // check expects the detector's defaults.
    double amplitude = 0;
    struct B {
        std::string name, kind;
        double seconds;
    };
    std::vector<B> blocks;
};

std::string protocolText(const Params &p) {
    std::ostringstream t;
    // With 17 significant digits a double is read back exactly, so the command and the
    // recomputation start from the same numbers: 0.6 goes out as 0.59999999999999998. A whole
    // number has no point, so 1.0 is written as 1 and must be accepted as a number.
    t.precision(17);
    t << "# written by the recomputation test\n";
    if (p.share) {
        t << "[targets]\nrows = [";
        for (std::size_t i = 0; i < p.targets.size(); ++i) t << (i ? ", " : "") << '"' << p.targets[i] << '"';
        t << "]\n[reward]\nrule = \"share\"\nthreshold = " << p.threshold << "\nshare = " << p.required << "\n";
    } else {
        t << "[reward]\nrule = \"direction\"\nmeasure = \"" << p.targets[0] << "\"\ndirection = \""
          << (p.direction > 0 ? "above" : "below") << "\"\nthreshold = " << p.threshold << "\n";
    }
    t << "hold_ms = " << p.holdMs << "\nrefractory_ms = " << p.refractoryMs << "\n";
    if (p.adapt)
        t << "[adapt]\nadjust = \"" << (p.adaptShare ? "share" : "threshold") << "\"\nreward_fraction = " << p.goal
          << "\nwindow_s = " << p.windowS << "\nstep_per_s = " << p.stepPerS << "\nmin = " << p.lo << "\nmax = " << p.hi
          << "\n";
    if (!p.inhibitRows.empty()) {
        t << "[[inhibit]]\nrows = \"" << p.inhibitRows << "\"\n";
        if (std::isfinite(p.inhibitAbove)) t << "above = " << p.inhibitAbove << "\n";
        if (std::isfinite(p.inhibitBelow)) t << "below = " << p.inhibitBelow << "\n";
    }
    if (p.amplitude > 0) t << "[amplitude]\nlimit_uv = " << p.amplitude << "\n";
    for (const Params::B &b : p.blocks)
        t << "[[block]]\nname = \"" << b.name << "\"\nkind = \"" << b.kind << "\"\nseconds = " << b.seconds << "\n";
    return t.str();
}

// score's output: frames x values, and each value's label and norms.
struct Scored {
    long long frames = 0;
    std::size_t values = 0;
    // Frames one after another: value v of frame f is at f * values + v, and the same v indexes
    // labels and norms.
    std::vector<float> z;
    std::vector<std::string> labels;
    std::vector<bool> norms;
    std::vector<std::string> recordingLabels;
    int rate = 0;
};

Scored readScore(const fs::path &npy) {
    Scored s;
    const std::string bytes = readText(npy);
    // Bytes 8 and 9 are read next, so a shorter file has to be turned away first.
    if (bytes.size() < 10 || bytes.compare(1, 5, "NUMPY") != 0) {
        ADD_FAILURE() << npy << " is not an .npy array";
        return s;
    }
    const std::size_t headerLen = static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8;
    const std::string header = bytes.substr(10, headerLen);
    // '<f4' means 32-bit floats, low byte first. The bytes are copied below without conversion, so
    // other data would be misread.
    EXPECT_NE(header.find("'<f4'"), std::string::npos) << header;
    long long shape[3];
    // The 10 skips the text 'shape': ( itself, which is ten characters long, so that scanning
    // starts at the first number.
    std::sscanf(header.c_str() + header.find("'shape': (") + 10, "%lld, %lld, %lld", &shape[0], &shape[1], &shape[2]);
    s.frames = shape[0];
    // Rows and columns are flattened into one index per frame, the one the labels built below must
    // follow.
    s.values = static_cast<std::size_t>(shape[1] * shape[2]);
    s.z.resize(static_cast<std::size_t>(s.frames) * s.values);
    std::memcpy(s.z.data(), bytes.data() + 10 + headerLen, s.z.size() * sizeof(float));

    // The labels from the sidecar: measure/site-or-pair/band, spaces in a
    // band's name as '_', a ratio slot as numerator:denominator.
    fs::path sidecar = npy;
    // replace_extension changes sidecar in place: score.npy becomes score.json in the same folder.
    const nlohmann::json j = nlohmann::json::parse(readText(sidecar.replace_extension(".json")));
    s.rate = j["sampling_rate"];
    std::vector<std::string> sites, pairs, bands, slots;
    for (const auto &c : j["channels"]) sites.push_back(c);
    // A pair holds two indices into the channels, so its label reads like Fz-Cz, in the order the
    // sidecar gives them.
    for (const auto &p : j["pairs"]) pairs.push_back(sites[p[0].get<int>()] + "-" + sites[p[1].get<int>()]);
    const auto token = [](std::string b) {
        std::replace(b.begin(), b.end(), ' ', '_');
        return b;
    };
    for (const auto &b : j["bands"]) bands.push_back(token(b["name"]));
    for (const auto &r : j["ratio_slots"])
        slots.push_back(bands[r["numerator_band"].get<int>()] + ":" + bands[r["denominator_band"].get<int>()]);
    std::set<int> without;
    for (const auto &r : j["norms"]["rows_without_norms"]) without.insert(r.get<int>());
    // Rows are numbered through all the measures, so the counter is not reset between them;
    // rows_without_norms uses the same numbers.
    int row = 0;
    for (const auto &m : j["measures"]) {
        const std::string name = m["name"];
        for (const std::string &where : m["row_axis"] == "channels" ? sites : pairs) {
            for (const std::string &what : m["column_axis"] == "ratio_slots" ? slots : bands) {
                // Measure, then row, then column is the order of the values in a frame. Another
                // nesting would attach labels and norms to the wrong Z-scores.
                s.labels.push_back(name + "/" + where + "/" + what);
                s.norms.push_back(!without.count(row));
            }
            ++row;
        }
    }
    // A label for each value, no more and no fewer; a sidecar that does not describe the array
    // shows up here.
    EXPECT_EQ(s.labels.size(), s.values);
    for (const auto &l : j["recording_labels"]) s.recordingLabels.push_back(l);
    return s;
}

// The recording's raw samples of the scored channels, as float microvolts.
std::vector<std::vector<float>> readRaw(const fs::path &edf, const std::vector<std::string> &labels) {
    edf_hdr_struct hdr{};
    EXPECT_EQ(edfopen_file_readonly(edf.c_str(), &hdr, EDFLIB_DO_NOT_READ_ANNOTATIONS), 0);
    // Filled in the order of the wanted labels and not of the file's signals, so raw[c] belongs to
    // the run's channel c.
    std::vector<std::vector<float>> raw;
    for (const std::string &want : labels) {
        int signal = -1;
        for (int i = 0; i < hdr.edfsignals; ++i) {
            std::string l = hdr.signalparam[i].label;
            // EDF pads labels with spaces to a fixed width, and the wanted name has none at its
            // end.
            l.erase(l.find_last_not_of(' ') + 1);
            if (l == want) signal = i;
        }
        EXPECT_GE(signal, 0) << want;
        // The values are used as microvolts with no conversion, so a signal in another unit must
        // not pass.
        EXPECT_EQ(std::string(hdr.signalparam[signal].physdimension).substr(0, 2), "uV");
        std::vector<double> v(static_cast<std::size_t>(hdr.signalparam[signal].smp_in_file));
        edfread_physical_samples(hdr.handle, signal, static_cast<int>(v.size()), v.data());
        // EDFlib gives doubles; they are narrowed to float as they are stored.
        raw.emplace_back(v.begin(), v.end());
    }
    edfclose_file(hdr.handle);
    return raw;
}

bool patternMatches(const std::string &pattern, const std::string &label) {
    std::vector<std::string> p, l;
    std::stringstream ps(pattern), ls(label);
    for (std::string x; std::getline(ps, x, '/');) p.push_back(x);
    for (std::string x; std::getline(ls, x, '/');) l.push_back(x);
    // A pattern has three parts, measure, site or pair, and band. Anything else matches nothing.
    if (p.size() != 3 || l.size() != 3) return false;
    for (int i = 0; i < 3; ++i) {
        if (p[i] == "*") continue;
        // Without its braces a list is split at the commas, and a plain name is a list of one:
        // zrp/{Fz,Cz,Pz}/theta matches zrp/Cz/theta but not zrp/O2/theta. Names are compared
        // exactly, letter case included.
        std::string list = p[i].front() == '{' ? p[i].substr(1, p[i].size() - 2) : p[i];
        std::stringstream items(list);
        bool any = false;
        for (std::string n; std::getline(items, n, ',');) any = any || n == l[i];
        if (!any) return false;
    }
    return true;
}

std::string shortest(double v) {
    char s[32];
    // to_chars without a precision gives the shortest text that reads back as the same double, so
    // 0.6 is written 0.6. The longest such text has 24 characters, so the buffer suffices.
    const auto r = std::to_chars(s, s + sizeof s, v);
    return std::string(s, r.ptr);
}

// What the recomputation saw, so that the test knows it exercised each part.
struct Seen {
    // heldBack and refractoryHeld count training frames that met the rule but got no reward,
    // because of the hold or of the refractory time; a frame stopped by both counts as refractory.
    long long rewards = 0, trainingFrames = 0, inhibited = 0, heldBack = 0, refractoryHeld = 0, artifacts = 0;
    // Distinct values in use over the run: a size above 1 means that adaptation moved the number.
    std::set<double> thresholds, required;
};

// The samples with an artifact flag on any channel, from the record's
// sidecar: the union of its spans (each kind's samples, first to last).
std::vector<bool> flaggedSamples(const nlohmann::json &sidecar, long long samples) {
    // Spans may overlap, since setting a sample twice changes nothing. The last sample belongs to
    // its span, and a span that reaches past the given count is cut there.
    std::vector<bool> flagged(static_cast<std::size_t>(samples), false);
    for (const auto &span : sidecar["artifacts"]["spans"])
        for (long long i = span["first_sample"].get<long long>(); i <= span["last_sample"].get<long long>(); ++i)
            if (i < samples) flagged[static_cast<std::size_t>(i)] = true;
    return flagged;
}

// docs/training.md's rule, from its text, over every frame (--every 1);
// flagged: the samples the artifact detector flagged, as the record lists them.
std::string recompute(const Params &p, const Scored &s, const std::vector<bool> &flagged, Seen &seen) {
    const int rate = s.rate;
    // The distance in samples between frames. The formulas keep it so that they read as they would
    // for a wider step.
    const long long N = 1;
    // Rounded to the nearest sample, halves upwards.
    const auto samples = [&](double sec) { return static_cast<long long>(std::floor(sec * rate + 0.5)); };
    std::vector<long long> start, length;
    long long at = 0;
    // Blocks follow one another without a gap. At 160 Hz, blocks of 10, 15, 5, 15 and 10 s start
    // at samples 0, 1600, 4000, 4800 and 7200, and the plan ends at 8800.
    for (const Params::B &b : p.blocks) {
        start.push_back(at);
        length.push_back(std::max(1LL, samples(b.seconds)));
        at += length.back();
    }
    const long long planEnd = at;
    // Milliseconds to samples in whole numbers, rounded to the nearest: at 160 Hz a hold of 250 ms
    // is (40000 + 500) / 1000 = 40 samples, and a refractory time of 400 ms is 64.
    const long long hold = (p.holdMs * rate + 500) / 1000, refractory = (p.refractoryMs * rate + 500) / 1000;
    std::vector<int> targets;
    for (std::size_t v = 0; v < s.values; ++v) {
        // One flag per value, so a Z-score that two patterns name is still a single target.
        bool any = false;
        for (const std::string &t : p.targets) any = any || patternMatches(t, s.labels[v]);
        if (any && s.norms[v]) targets.push_back(static_cast<int>(v));
    }
    std::vector<int> inhibit;
    for (std::size_t v = 0; v < s.values; ++v)
        if (!p.inhibitRows.empty() && patternMatches(p.inhibitRows, s.labels[v]) && s.norms[v])
            inhibit.push_back(static_cast<int>(v));
    // The share below divides by the number of targets, so there has to be at least one.
    EXPECT_FALSE(targets.empty());

    // With the direction rule's single target the share is 0 or 1, so a required share of 1 asks
    // for that one value to be past the threshold.
    double T = p.threshold, S = p.share ? p.required : 1.0;
    // held is the sample at which the present stretch of met frames began, or -1 outside one.
    // until is the first sample at which reward may be given again.
    long long held = -1, until = 0;
    bool rewarding = false;
    int previous = -1;
    // The window is counted in training frames: 5 s at 160 Hz are 800. It holds at least one.
    const long long W = std::max(1LL, samples(p.windowS) / N);
    std::vector<int> window;  // oldest first
    std::string out =
        "sample\ttime_s\tblock\tkind\twithin\ttargets\tshare\tthreshold\trequired_share\tmet\treward\tinhibit"
        "\tpaused\tcontrol\n";
    // The run stops at the end of the plan or of the recording, whichever comes first.
    const long long frames = std::min<long long>(s.frames, planEnd);
    for (long long f = 0; f < frames; ++f) {
        const long long smp = f * N;
        // The sample lies before the plan's end, so this search stops within the list of blocks.
        int b = 0;
        while (smp >= start[b] + length[b]) ++b;
        // A hold or refractory time does not carry over into the next block. The threshold, the
        // required share and the window are left alone, so adaptation resumes in a later training
        // block where it stopped.
        if (b != previous) {
            held = -1;
            until = 0;
            rewarding = false;
            previous = b;
        }
        const float *z = &s.z[static_cast<std::size_t>(f) * s.values];
        int within = 0;
        for (int v : targets) {
            const double x = z[v];
            // The share rule takes in the threshold itself, while the direction rule wants a value
            // strictly past it. A NaN fails all of these comparisons, so it counts as not within
            // but still as a target.
            within += p.share ? std::fabs(x) <= T : p.direction > 0 ? x > T : x < T;
        }
        const double share = double(within) / double(targets.size());
        // The first inhibit that fires is named in the table's inhibit column; "-" means none did.
        std::string fired = "-";
        for (int v : inhibit)
            if (double(z[v]) > p.inhibitAbove || double(z[v]) < p.inhibitBelow) {
                fired = p.inhibitRows;
                break;
            }
        // An artifact is named only if no Z-score inhibit fired, because the column has room for
        // one cause. Either one keeps the frame from being met.
        if (fired == "-" && flagged[static_cast<std::size_t>(smp)]) fired = "artifact";
        seen.artifacts += fired == "artifact";
        const bool met = share >= S && fired == "-";
        // The frame that starts a stretch sets held to itself, so the time held is 0 there. One
        // frame that is not met loses the whole hold.
        if (!met)
            held = -1;
        else if (held < 0)
            held = smp;
        const bool training = p.blocks[b].kind == "training";
        // Met from sample 2000 on with a hold of 40, the first reward comes at 2040. Outside
        // training blocks the hold still runs, but no reward is given.
        const bool reward = training && met && smp - held >= hold && smp >= until;
        if (training && met && !reward) (smp < until ? seen.refractoryHeld : seen.heldBack) += 1;
        // The refractory time counts from the first frame without reward: a reward that ends at
        // sample 2100 with 64 samples of refractory time blocks new ones until 2164. rewarding
        // must still hold the previous frame's state here, so it is updated afterwards.
        if (rewarding && !reward) until = smp + refractory;
        rewarding = reward;

        char time[32];
        std::snprintf(time, sizeof time, "%.6f", double(smp) / rate);
        // Written before adaptation runs, so a line shows the threshold and required share its own
        // frame was judged by.
        out += std::to_string(smp) + "\t" + time + "\t" + p.blocks[b].name + "\t" + p.blocks[b].kind + "\t" +
               std::to_string(within) + "\t" + std::to_string(targets.size()) + "\t" + shortest(share) + "\t" +
               shortest(T) + "\t" + shortest(S) + "\t" + (met ? "1" : "0") + "\t" + (reward ? "1" : "0") + "\t" +
               fired + "\t0\t-\n";  // never paused, no control: no page
        seen.thresholds.insert(T);
        seen.required.insert(S);
        seen.inhibited += fired != "-";
        // Baseline and rest frames stay out of the counts and, below, out of the window, so they
        // do not pull the reward fraction down.
        if (training) {
            ++seen.trainingFrames;
            seen.rewards += reward;
        }
        if (training && p.adapt) {
            window.push_back(reward ? 1 : 0);
            if (static_cast<long long>(window.size()) > W) window.erase(window.begin());
            // Nothing moves until the window is full; with 800 frames, the first change applies to
            // the frame after the 800th in training.
            if (static_cast<long long>(window.size()) == W) {
                long long count = 0;
                for (int r : window) count += r;
                const double frac = double(count) / double(W);
                // The rate per second is spread over the frames: 0.2 per second at 160 Hz is
                // 0.00125 per frame.
                const double step = p.stepPerS * double(N) / double(rate);
                // Exactly at the goal nothing moves. With a goal of 0.4 over 800 frames, 320
                // rewards leave a share-rule threshold of 1.5 alone and 321 narrow it to 1.49875.
                if (frac != p.goal) {
                    // Too much reward makes the task harder. Harder is a larger required share, a
                    // smaller |Z| threshold under the share rule, a higher threshold for above and
                    // a lower one for below. The result is then held between lo and hi.
                    const bool harder = frac > p.goal;
                    if (p.adaptShare)
                        S = std::min(std::max(harder ? S + step : S - step, p.lo), p.hi);
                    else if (p.share)
                        T = std::min(std::max(harder ? T - step : T + step, p.lo), p.hi);
                    else
                        T = std::min(std::max(harder == (p.direction > 0) ? T + step : T - step, p.lo), p.hi);
                }
            }
        }
    }
    return out;
}

// The line where two texts first differ, for a readable failure.
std::string firstDifference(const std::string &a, const std::string &b) {
    std::istringstream x(a), y(b);
    std::string l, m;
    for (int n = 1;; ++n) {
        // Both texts are read on each turn, without a short cut, so that the two stay on the same
        // line number.
        const bool more = bool(std::getline(x, l)), also = bool(std::getline(y, m));
        if (!more && !also) return "none";
        // Comparing more with also catches a text that ends early, even where the other's extra
        // line is empty.
        if (l != m || more != also) return "line " + std::to_string(n) + ":\n  command: " + l + "\n  recomputed: " + m;
    }
}

class Recomputed : public testing::Test {
protected:
    // Scores the recording once and keeps the result in static members for the tests. TrainCommand
    // inherits this function, so googletest runs it for that suite too, which gets a folder and a
    // score of its own.
    static void SetUpTestSuite() {
        edf = fs::path(TQ_REPO_DIR) / "data" / "S001R02.edf";
        if (!fs::exists(edf)) return;
        dir = tq::testdb::makeTempDir("cli-training");
        fs::current_path(dir);
        // Age, eyes, channels and step have to equal those given to train in check; otherwise the
        // two runs' Z-scores could not be compared.
        const Result r = run(std::string("'") + TQ_CLI_EXE + "' score '" + edf.string() +
                             "' --age 18 --eyes closed --channels Fz,Cz,Pz,O2 --every 1 --out score.npy");
        ASSERT_EQ(r.status, 0) << r.out;
        scored = readScore(dir / "score.npy");
        // The labels are the recording's own, as the sidecar lists them, since the EDF's signals
        // are searched by those names.
        raw = readRaw(edf, scored.recordingLabels);
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) tq::testdb::removeTree(dir.string());
    }
    void SetUp() override {
        if (!fs::exists(edf)) GTEST_SKIP() << "data/S001R02.edf is absent";
    }

    // Runs train with p into session; the TSV must equal the recomputation.
    void check(const Params &p, const std::string &session, Seen &seen) {
        // session names the protocol file as well as the folder, so each call needs a name not
        // used before in this suite.
        std::ofstream(dir / (session + ".toml")) << protocolText(p);
        const Result r =
            run(std::string("'") + TQ_CLI_EXE + "' train --protocol " + session + ".toml '" + edf.string() +
                "' --age 18 --eyes closed --channels Fz,Cz,Pz,O2 --every 1 --session " + session);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string tsv = readText(dir / session / "feedback.tsv");
        // The protocol's amplitude limit is the detector's, used as given;
        // without one the detector keeps its default (150 uV or 8 times a
        // channel's own rms).
        const nlohmann::json sidecar = nlohmann::json::parse(readText(dir / session / "zscores.json"));
        ASSERT_TRUE(sidecar.contains("artifacts")) << "the record's sidecar lists no artifacts";
        EXPECT_EQ(sidecar["artifacts"]["amplitude_limit_uv"].get<double>(), p.amplitude > 0 ? p.amplitude : 150.0);
        EXPECT_EQ(sidecar["artifacts"]["amplitude_own_rms_factor"].get<double>(), p.amplitude > 0 ? 0.0 : 8.0);
        // With --every 1 a frame's index is its sample's number, so the count of frames also
        // serves as the count of samples to flag.
        const std::string again = recompute(p, scored, flaggedSamples(sidecar, scored.frames), seen);
        // A comparison inside EXPECT_TRUE, so that a failure prints the first differing line and
        // not two whole tables.
        EXPECT_TRUE(tsv == again) << "first difference at " << firstDifference(tsv, again);
        EXPECT_EQ(readText(dir / session / "protocol.toml"), protocolText(p));
        // The record's array is score's, frame for frame.
        const Scored own = readScore(dir / session / "zscores.npy");
        // The session ends with its plan and so may be shorter than score's run. This stops the
        // test first, because the comparison below reads as many bytes from both arrays as the
        // session has.
        ASSERT_LE(own.frames, scored.frames);
        // Comparing bytes lets a NaN equal the same NaN, which == on floats would not.
        EXPECT_EQ(std::memcmp(own.z.data(), scored.z.data(), own.z.size() * sizeof(float)), 0)
            << "the session's Z-scores differ from score's";

        // The summary's reward share per block, from the TSV's rewards.
        const nlohmann::json sum = nlohmann::json::parse(readText(dir / session / "summary.json"));
        ASSERT_EQ(sum["blocks"].size(), p.blocks.size());
        std::istringstream lines(tsv);
        std::string line;
        std::getline(lines, line);
        std::vector<long long> frames(p.blocks.size()), rewarded(p.blocks.size());
        // The rows follow the plan, so b moves forward alone. Neighbouring blocks have to differ
        // in name for this, hence training 1 and training 2.
        std::size_t b = 0;
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::stringstream cells(line);
            for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
            while (f[2] != p.blocks[b].name) ++b;
            ++frames[b];
            rewarded[b] += f[10] == "1";
        }
        for (std::size_t k = 0; k < p.blocks.size(); ++k) {
            EXPECT_EQ(sum["blocks"][k]["frames"], frames[k]);
            // Compared exactly and not within a tolerance: the summary has to hold this very
            // quotient of two counts.
            EXPECT_EQ(sum["blocks"][k]["reward_share"].get<double>(), double(rewarded[k]) / double(frames[k]));
        }
        checkEdf(p, tsv, dir / session / "raw.edf");
    }

    // raw.edf holds the recording's samples (to its 0.1 uV step), a block
    // annotation per block and a reward annotation per period of reward,
    // starting where the TSV's reward does.
    void checkEdf(const Params &p, const std::string &tsv, const fs::path &edfPath) {
        edf_hdr_struct hdr{};
        ASSERT_EQ(edfopen_file_readonly(edfPath.c_str(), &hdr, EDFLIB_READ_ALL_ANNOTATIONS), 0) << edfPath;
        // The loop below indexes raw by the file's signals, so a different number of them has to
        // stop the test.
        ASSERT_EQ(hdr.edfsignals, static_cast<int>(raw.size()));
        std::vector<double> v(static_cast<std::size_t>(hdr.signalparam[0].smp_in_file));
        for (int c = 0; c < hdr.edfsignals; ++c) {
            ASSERT_EQ(edfread_physical_samples(hdr.handle, c, static_cast<int>(v.size()), v.data()),
                      static_cast<int>(v.size()));
            double worst = 0;
            // Compared over the length that both have, so a file that runs longer than the
            // recording is not judged on its tail.
            for (std::size_t i = 0; i < v.size() && i < raw[c].size(); ++i)
                worst = std::max(worst, std::fabs(v[i] - std::clamp(double(raw[c][i]), -3276.7, 3276.7)));
            // Rounding to steps of 0.1 uV moves a value by at most half a step, 0.05; the 1e-9
            // leaves room for the arithmetic. Samples beyond 3276.7 uV either way are expected at
            // that limit.
            EXPECT_LE(worst, 0.05 + 1e-9) << "channel " << c;
        }
        std::vector<long long> rewardOnsets, blockOnsets;
        for (long long a = 0; a < hdr.annotations_in_file; ++a) {
            edf_annotation_struct an{};
            edf_get_annotation(hdr.handle, static_cast<int>(a), &an);
            // EDFlib gives onsets in units of 100 ns. An onset of 100000000 is 10 s, which at 160
            // Hz is sample 1600; adding half the divisor rounds to the nearest sample.
            const long long onsetSample = (an.onset * scored.rate + 5000000) / 10000000;
            if (std::string(an.annotation) == "reward")
                rewardOnsets.push_back(onsetSample);
            else if (std::string(an.annotation).find(" (") != std::string::npos)
                blockOnsets.push_back(onsetSample);
        }
        edfclose_file(hdr.handle);
        std::vector<long long> expected;
        std::istringstream lines(tsv);
        // lastReward starts as "0", so a reward on the very first row counts as the start of a
        // period.
        std::string line, lastBlock, lastReward = "0";
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::vector<std::string> f;
            std::stringstream cells(line);
            for (std::string c; std::getline(cells, c, '\t');) f.push_back(c);
            // A period starts when reward goes from 0 to 1, and also at a change of block with
            // reward on both sides. The second can happen with a hold of zero, where a block's
            // first frame may be rewarded.
            if (f[10] == "1" && (lastReward == "0" || f[2] != lastBlock)) expected.push_back(std::stoll(f[0]));
            lastReward = f[10];
            lastBlock = f[2];
        }
        EXPECT_EQ(rewardOnsets, expected);
        // Blocks are checked by number alone: one annotation per block of the plan, so these plans
        // have to fit within the recording.
        EXPECT_EQ(blockOnsets.size(), p.blocks.size());
    }

    static inline fs::path edf, dir;
    static inline Scored scored;
    static inline std::vector<std::vector<float>> raw;
};

TEST_F(Recomputed, ShareRuleWithHoldRefractoryAdaptationAndInhibits) {
    Params p;
    p.targets = {"zap/*/alpha", "zrp/{Fz,Cz,Pz}/theta", "zco/Fz-Cz/*"};
    p.threshold = 1.5;
    p.required = 0.6;
    p.holdMs = 250;
    p.refractoryMs = 400;
    p.adapt = true;
    p.goal = 0.4;
    // 800 frames at 160 Hz. The first training block has 2400, so the threshold starts to move
    // within it, and the second goes on from there.
    p.windowS = 5;
    p.stepPerS = 0.2;
    p.lo = 0.5;
    p.hi = 3;
    p.inhibitRows = "zap/*/high_beta";
    p.inhibitAbove = 3.5;
    // The same figure as the detector's default limit, but given by the protocol, so check expects
    // the factor on a channel's own rms to be 0.
    p.amplitude = 150;
    p.blocks = {{"baseline", "baseline", 10},
                {"training 1", "training", 15},
                {"rest", "rest", 5},
                {"training 2", "training", 15},
                {"baseline again", "baseline", 10}};
    Seen seen;
    check(p, "share", seen);
    // The run exercised every part of the rule: reward given and withheld by
    // the hold, the refractory time and the inhibits; the threshold moved.
    EXPECT_GT(seen.rewards, 0);
    // Fewer rewards than training frames, so reward was withheld at least once; a rule that
    // rewards all the time would fail here.
    EXPECT_LT(seen.rewards, seen.trainingFrames);
    EXPECT_GT(seen.heldBack, 0);
    EXPECT_GT(seen.refractoryHeld, 0);
    EXPECT_GT(seen.inhibited, 0);
    EXPECT_GT(seen.artifacts, 0);
    // Each step is 0.00125, so more than ten distinct values show that the threshold kept moving
    // and did not just change once.
    EXPECT_GT(seen.thresholds.size(), 10u);
}

TEST_F(Recomputed, ShareRuleAdaptingTheRequiredShare) {
    Params p;
    p.targets = {"zrp/*/*"};
    p.threshold = 1.0;
    p.required = 0.5;
    p.holdMs = 100;
    p.refractoryMs = 1000;
    // The required share moves here while the |Z| threshold stays at 1, the other branch of the
    // adaptation.
    p.adapt = p.adaptShare = true;
    p.goal = 0.5;
    p.windowS = 3;
    p.stepPerS = 0.1;
    // The bounds enclose the starting share of 0.5; a start outside them is refused when the
    // protocol is read.
    p.lo = 0.2;
    p.hi = 0.9;
    p.amplitude = 200;
    p.blocks = {{"training", "training", 40}};
    Seen seen;
    check(p, "adapt-share", seen);
    EXPECT_GT(seen.rewards, 0);
    EXPECT_GT(seen.artifacts, 0);  // the low amplitude limit withheld reward
    EXPECT_GT(seen.required.size(), 10u);
}

TEST_F(Recomputed, DirectionRule) {
    Params p;
    p.share = false;
    // The direction rule trains a single Z-score, so the pattern has to name exactly one value
    // with norms.
    p.targets = {"zap/Pz/alpha"};
    p.direction = 1;
    p.threshold = 1.5;
    p.holdMs = 300;
    p.refractoryMs = 600;
    p.adapt = true;
    p.goal = 0.5;
    p.windowS = 4;
    // For above, reward over the goal raises the threshold, the opposite of the share rule's
    // narrowing.
    p.stepPerS = 0.3;
    p.lo = 0;
    p.hi = 4;
    p.inhibitRows = "zap/{Fz,Cz}/delta";
    p.inhibitAbove = 2.5;
    // No amplitude is set in this run, so check takes its other branch: the limit of 150 uV and
    // the factor of 8.
    p.blocks = {{"baseline", "baseline", 5}, {"training", "training", 50}};
    Seen seen;
    check(p, "direction", seen);
    EXPECT_GT(seen.rewards, 0);
    EXPECT_LT(seen.rewards, seen.trainingFrames);
    EXPECT_GT(seen.heldBack, 0);
    EXPECT_GT(seen.thresholds.size(), 10u);
}

TEST_F(Recomputed, DirectionRuleBelowWithALowerInhibitBound) {
    Params p;
    p.share = false;
    // A ratio slot, named numerator:denominator, in place of a band.
    p.targets = {"zpr/Cz/theta:beta"};
    // Values below the threshold are rewarded, so too much reward lowers it. It starts at 0 and
    // may go negative.
    p.direction = -1;
    p.threshold = 0;
    p.holdMs = 200;
    p.refractoryMs = 300;
    p.adapt = true;
    p.goal = 0.3;
    p.windowS = 2;
    p.stepPerS = 0.5;
    p.lo = -3;
    p.hi = 3;
    p.inhibitRows = "zrp/{Fz,Pz}/alpha";
    // The upper bound stays infinite, so the protocol's [[inhibit]] has below alone and fires on
    // values less than -1.
    p.inhibitBelow = -1;
    // The rest in between resets hold and refractory time, while the threshold reached in the
    // first block carries on into the second.
    p.blocks = {{"training", "training", 30}, {"rest", "rest", 5}, {"training again", "training", 25}};
    Seen seen;
    check(p, "below", seen);
    EXPECT_GT(seen.rewards, 0);
    EXPECT_LT(seen.rewards, seen.trainingFrames);
    EXPECT_GT(seen.inhibited, 0);
    EXPECT_GT(seen.thresholds.size(), 10u);
}

// ------------------------------------------------------ the command's record

class TrainCommand : public Recomputed {
protected:
    // A share protocol over Fz Cz Pz O2 with the given plan.
    static std::string protocol(const std::string &blocks) {
        // hold_ms, refractory_ms and a name are left out, so these runs also rely on a protocol
        // being accepted without them. blocks has to bring a training block, as a plan without one
        // is refused.
        return "[targets]\nrows = [\"zap/*/alpha\"]\n[reward]\nrule = \"share\"\nthreshold = 2\nshare = 0.5\n" + blocks;
    }
    Result train(const std::string &name, const std::string &text, const std::string &more) {
        std::ofstream(dir / (name + ".toml")) << text;
        return run(std::string("'") + TQ_CLI_EXE + "' train --protocol " + name + ".toml '" + edf.string() +
                   "' --age 18 --eyes closed --channels Fz,Cz,Pz,O2 " + more);
    }
    static std::vector<std::string> hidden(const fs::path &folder) {
        // While a run is going, its outputs have names such as .feedback.tsv.partial-*. A name
        // with a leading dot left at the end would be an output that was not finished.
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(folder))
            if (e.path().filename().string().front() == '.') names.push_back(e.path().filename().string());
        return names;
    }
    static long long dataLines(const fs::path &tsv) {
        const std::string t = readText(tsv);
        // Counts line breaks less the header's, so a last line cut off before its line break is
        // not counted as a row.
        return static_cast<long long>(std::count(t.begin(), t.end(), '\n')) - 1;
    }
};

TEST_F(TrainCommand, SessionFolderThatIsNotEmptyIsRefusedAndLeftAlone) {
    fs::create_directory(dir / "used");
    std::ofstream(dir / "used" / "keep.txt") << "earlier";
    const Result r =
        train("p", protocol("[[block]]\nname = \"t\"\nkind = \"training\"\nseconds = 5\n"), "--session used");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("--session used exists and is not empty: name a new folder"), std::string::npos) << r.out;
    EXPECT_EQ(readText(dir / "used" / "keep.txt"), "earlier");
    // A single entry, the file that was there before: the refused run added nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "used"), fs::directory_iterator()), 1);
}

TEST_F(TrainCommand, ProtocolRefusedAtTheStartLeavesNoFolder) {
    // Fp1 is not scored on these four channels: refused with its line, nothing written.
    const Result r = train("fp1",
                           "[targets]\nrows = [\"zap/Fz/alpha\",\n  \"zap/Fp1/alpha\"]\n[reward]\nrule = \"share\"\n"
                           "threshold = 2\nshare = 0.5\n[[block]]\nname = \"t\"\nkind = \"training\"\nseconds = 5\n",
                           "--session never");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("fp1.toml:3: [targets] 'zap/Fp1/alpha' matches no Z-score of this run"), std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST_F(TrainCommand, RecordingShorterThanThePlanEndsTheRunWithEveryFileWhole) {
    const Result r = train("long",
                           protocol("[[block]]\nname = \"b\"\nkind = \"baseline\"\nseconds = 20\n"
                                    "[[block]]\nname = \"t\"\nkind = \"training\"\nseconds = 100\n"),
                           "--every 16 --session long");
    // A recording that ends early is no failure: the status is 0, and the shortfall is told in the
    // output and in the summary.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("the recording ended before the plan"), std::string::npos) << r.out;
    // 60 s at 160 Hz, every 16th sample: 600 frames, 200 of them in the baseline.
    EXPECT_EQ(dataLines(dir / "long" / "feedback.tsv"), 600);
    EXPECT_EQ(readScore(dir / "long" / "zscores.npy").frames, 600);
    const nlohmann::json sum = nlohmann::json::parse(readText(dir / "long" / "summary.json"));
    EXPECT_EQ(sum["blocks"][0]["frames"], 200);
    EXPECT_EQ(sum["blocks"][0]["complete"], true);
    EXPECT_EQ(sum["blocks"][0]["reward_share"], 0.0) << "no reward outside training";
    EXPECT_EQ(sum["blocks"][1]["frames"], 400);
    // 100 s were planned and 40 s of recording were left, so the block keeps its 400 frames but is
    // marked as not complete.
    EXPECT_EQ(sum["blocks"][1]["complete"], false);
    EXPECT_TRUE(hidden(dir / "long").empty());
}

TEST_F(TrainCommand, InterruptKeepsWhatWasDone) {
    std::ofstream(dir / "slow.toml") << protocol("[[block]]\nname = \"t\"\nkind = \"training\"\nseconds = 60\n");
    // At the recording's own rate the run would take a minute; it is interrupted a second after it began.
    const Result r = run(std::string("'") + TQ_CLI_EXE + "' train --protocol slow.toml '" + edf.string() +
                         "' --age 18 --eyes closed --channels Fz,Cz,Pz,O2 --realtime --session slow & pid=$!; "
                         "for i in $(seq 300); do ls slow/.feedback.tsv.partial-* >/dev/null 2>&1 && break; "
                         "sleep 0.1; done; "
                         "sleep 1; kill -INT $pid; wait $pid");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("interrupted; the record keeps what was done"), std::string::npos) << r.out;
    const long long lines = dataLines(dir / "slow" / "feedback.tsv");
    // At least one row, which shows that the interrupt came after scoring had begun and that rows
    // written by then were kept.
    EXPECT_GE(lines, 1);
    EXPECT_LT(lines, 600);
    // Wherever the interrupt fell, the table, the array and the summary have to agree on the
    // number of frames.
    EXPECT_EQ(readScore(dir / "slow" / "zscores.npy").frames, lines);
    const nlohmann::json sum = nlohmann::json::parse(readText(dir / "slow" / "summary.json"));
    EXPECT_EQ(sum["failed"], true);
    EXPECT_EQ(sum["blocks"][0]["frames"], lines);
    EXPECT_TRUE(fs::exists(dir / "slow" / "protocol.toml"));
    // The partial names must be gone here too, so an interrupted run also finishes its files under
    // their final names.
    EXPECT_TRUE(hidden(dir / "slow").empty());
}

}  // namespace
