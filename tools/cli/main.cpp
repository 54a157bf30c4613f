// taliqor: Z-scores of EEG recordings and live streams, through the library's
// public entry points.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "error.h"
#include "labels.h"

namespace {

using namespace tq::cli;

constexpr const char *kUsage =
    "usage:\n"
    "  taliqor score RECORDING --age YEARS --eyes open|closed [--hardware CODE]\n"
    "                [--channels LABELS] [--every N] [--out FILE.npy] [NORMS OPTIONS]\n"
    "      Z-scores of an EDF, EDF+ or BDF recording: all 19 10-20 sites, or the\n"
    "      2 or 4 channels named in LABELS (comma-separated, e.g. O1,O2).\n"
    "      Writes every N-th sample's frame (default: rate/10, about 10 frames per\n"
    "      second; --every 1 for all) to FILE.npy (default RECORDING-STEM.zscores.npy)\n"
    "      with a FILE.json sidecar, and prints a summary.\n"
    "  taliqor stream --rate HZ --channels LABELS --age YEARS --eyes open|closed\n"
    "                [--hardware CODE] [NORMS OPTIONS] [INPUT]\n"
    "      Reads little-endian float32 frames (one microvolt value per channel)\n"
    "      from INPUT (a file or FIFO; standard input if absent or -) and writes\n"
    "      one float32 Z-score frame per sample to standard output.\n"
    "  taliqor demo [--every N] [--out FILE.npy] [--norms DIR]\n"
    "      Scores the bundled eyes-closed recording S001R02.edf, assuming age %g.\n"
#ifdef TALIQOR_WITH_LSL
    "  taliqor live --from-lsl QUERY --age YEARS --eyes open|closed [--hardware CODE]\n"
    "               [--to-lsl NAME] [--out FILE.npy] [--every N] [--seconds S] [--unit U]\n"
    "               [--resolve-timeout S] [--source-wait S] [--view ADDRESS] [NORMS OPTIONS]\n"
    "      Scores the Lab Streaming Layer EEG stream that QUERY names (e.g.\n"
    "      \"type='EEG'\") and publishes its Z-scores as LSL stream NAME (type\n"
    "      ZScore) and/or writes them to FILE.npy, every N-th sample.\n"
    "  taliqor replay RECORDING --to-lsl NAME [--channels LABELS] [--speed X] [--loop]\n"
    "      Publishes a recording as an LSL EEG stream at its own rate (X times it).\n"
#endif
    "  taliqor help\n"
    "NORMS OPTIONS:\n"
    "  --norms DIR             score against the database in DIR (default: TQNORM\n"
    "                          beside the library)\n"
    "  --allow-missing-norms   score even when channels or pairs have no norms for\n"
    "                          the age and eyes state (their rows read 0.0 and are\n"
    "                          marked \"no norms\"); without it the run refuses\n"
    "  --allow-nonfinite       feed NaN or infinite input samples on instead of\n"
    "                          stopping at the first\n"
    "--eyes takes open, closed, 1 or 0 in any letter case.  Exit status: 0 done,\n"
    "1 the run failed or a value was refused, 2 a command line not understood.\n"
    "See docs/cli.md for the output formats.\n";

// The bundled recording's subject: the dataset publishes no ages, so the demo
// assumes a young adult, in the age group (17 to 20) with most subjects in
// the bundled norms.
constexpr float kDemoAge = 18.0f;
constexpr long long kDemoEvery = 16;  // 10 frames per second at 160 Hz

// Options that take no value.
const std::set<std::string> kFlags = {"--allow-missing-norms", "--allow-nonfinite", "--loop"};

// Printed after the demo's summary: what it scored against and how to read it.
void printDemoNote(const Coverage &c, bool ownNorms) {
    std::printf("\nAbout these figures: they are Z-scores against the database named above, which\n"
                "has norms for %s; other ages and eyes states are refused\n"
                "unless --allow-missing-norms is given.\n",
                c.coversText().c_str());
    if (c.synthetic)
        std::printf("It is a synthetic database, from a model rather than people: the figures show\n"
                    "that scoring works, nothing about the recording.\n");
    else if (!ownNorms)
        std::printf(
            "The build places there the norms built from the eegmat resting recordings (18\n"
            "adults aged 16 to 26; docs/norms.md).  Absolute power (zap) reads about +2 Z\n"
            "because this recording, from another dataset, amplifier and reference, has\n"
            "band powers 15 to 30 times those of the eegmat recordings at the same sites:\n"
            "an overall scale, not a finding about the subject.  Relative power, ratios,\n"
            "asymmetry, coherence and phase do not depend on that scale and read near 0.\n");
}

struct Usage : Error {
    using Error::Error;
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;

    Args(int argc, char **argv, std::initializer_list<const char *> known) {
        for (int i = 2; i < argc; ++i) {
            std::string a = argv[i];
            if (a.size() > 2 && a.starts_with("--")) {
                std::string value;
                const auto eq = a.find('=');
                if (eq != std::string::npos) {
                    value = a.substr(eq + 1);
                    a.resize(eq);
                }
                bool ok = false;
                for (const char *k : known) ok = ok || a == k;
                if (!ok) throw Usage("unknown option " + a);
                if (kFlags.count(a)) {
                    if (eq != std::string::npos) throw Usage(a + " takes no value");
                } else if (eq == std::string::npos) {
                    if (i + 1 >= argc) throw Usage(a + " needs a value");
                    value = argv[++i];
                }
                if (options.count(a)) throw Usage(a + " given twice");
                options[a] = value;
            } else if (a.size() > 1 && a[0] == '-' && !std::isdigit(static_cast<unsigned char>(a[1]))) {
                throw Usage("unknown option " + a);
            } else {
                positional.push_back(a);
            }
        }
    }
    bool has(const std::string &k) const { return options.count(k) != 0; }
    const std::string &need(const std::string &k) const {
        const auto it = options.find(k);
        if (it == options.end()) throw Usage(k + " is required");
        return it->second;
    }
};

long long wholeNumber(const std::string &name, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) throw Usage(name + " must be a whole number, not '" + text + "'");
    return v;
}

double number(const std::string &name, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
        throw Usage(name + " must be a number, not '" + text + "'");
    return v;
}

// A number of years as people write it: digits with an optional fraction
// (no hex, no exponent, no "inf").  The library judges the range.
float years(const std::string &text) {
    const std::size_t digits = std::count_if(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    const bool shape = digits > 0 && std::count(text.begin(), text.end(), '.') <= 1 &&
                       digits + std::count(text.begin(), text.end(), '.') + start == text.size();
    if (!shape) throw Usage("--age must be a number of years such as 30 or 7.5, not '" + text + "'");
    return std::strtof(text.c_str(), nullptr);
}

// The eyes state: open/closed or 1/0, any letter case, spaces around ignored.
int eyesState(const std::string &text) {
    std::string w;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool inner = text.find_first_not_of(" \t") != std::string::npos &&
                       text.find_last_not_of(" \t") - text.find_first_not_of(" \t") + 1 == w.size();
    if (inner && (w == "closed" || w == "0")) return 0;
    if (inner && (w == "open" || w == "1")) return 1;
    throw Usage("--eyes must be open or closed (or 1 or 0), not '" + text + "'");
}

NormsOptions normsOptions(const Args &a) {
    NormsOptions n;
    if (a.has("--norms")) {
        n.dir = a.need("--norms");
        if (n.dir.empty()) throw Usage("--norms needs a folder");
    }
    n.allowMissingNorms = a.has("--allow-missing-norms");
    n.allowNonfinite = a.has("--allow-nonfinite");
    return n;
}

// --every: a whole number; 0 or less is a refused value, not a misread line.
long long every(const Args &a) {
    const long long n = wholeNumber("--every", a.need("--every"));
    if (n < 1) throw Error("--every must be a whole number of at least 1");
    return n;
}

// --out: an .npy file, its sidecar beside it as .json.
std::string outFile(const Args &a) {
    const std::string &out = a.need("--out");
    const std::string ext = std::filesystem::path(out).extension().string();
    if (ext != ".npy")
        throw Usage("--out must name a .npy file (its sidecar is written beside it as .json), not '" + out + "'");
    return out;
}

SubjectOptions subject(const Args &a) {
    SubjectOptions s;
    s.age = years(a.need("--age"));
    s.eyesOpen = eyesState(a.need("--eyes"));
    if (a.has("--hardware")) {
        const long long h = wholeNumber("--hardware", a.need("--hardware"));
        if (h < -1000000 || h > 1000000) throw Usage("--hardware code out of range");
        s.hardware = static_cast<int>(h);
    }
    s.norms = normsOptions(a);
    return s;
}

// The bundled recording: beside the working directory's data/, in the source
// tree this program was built from, or where it was installed.
std::string demoRecording() {
    const char *candidates[] = {"data/S001R02.edf", TALIQOR_SOURCE_DATA "/S001R02.edf",
                                TALIQOR_INSTALL_DATA "/S001R02.edf"};
    for (const char *c : candidates)
        if (std::filesystem::exists(c)) return c;
    throw Error("cannot find the bundled recording S001R02.edf (looked in data/, " TALIQOR_SOURCE_DATA
                " and " TALIQOR_INSTALL_DATA ")");
}

int run(int argc, char **argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "score") {
        const Args a(argc, argv, {"--age", "--eyes", "--hardware", "--channels", "--every", "--out", "--norms",
                                  "--allow-missing-norms", "--allow-nonfinite"});
        if (a.positional.size() != 1) throw Usage("score takes one recording");
        ScoreOptions o;
        o.recording = a.positional[0];
        o.subject = subject(a);
        if (a.has("--channels")) o.channels = splitList(a.need("--channels"));
        if (a.has("--every")) o.every = every(a);
        if (a.has("--out")) o.out = outFile(a);
        runScore(o);
    } else if (command == "stream") {
        const Args a(argc, argv, {"--rate", "--channels", "--age", "--eyes", "--hardware", "--norms",
                                  "--allow-missing-norms", "--allow-nonfinite"});
        if (a.positional.size() > 1) throw Usage("stream takes at most one input");
        StreamOptions o;
        if (!a.positional.empty()) o.input = a.positional[0];
        o.rate = wholeNumber("--rate", a.need("--rate"));
        o.channels = splitList(a.need("--channels"));
        o.subject = subject(a);
        runStream(o);
    } else if (command == "demo") {
        const Args a(argc, argv, {"--every", "--out", "--norms"});
        if (!a.positional.empty()) throw Usage("demo takes no recording");
        ScoreOptions o;
        o.command = "demo";
        o.recording = demoRecording();
        o.subject.age = kDemoAge;
        o.subject.eyesOpen = 0;
        o.subject.norms = normsOptions(a);
        o.every = a.has("--every") ? every(a) : kDemoEvery;
        if (a.has("--out")) o.out = outFile(a);
        std::printf("Demo: %s, eyes closed, assumed age %g (the dataset publishes no ages)\n", o.recording.c_str(),
                    double(kDemoAge));
        printDemoNote(runScore(o), !o.subject.norms.dir.empty());
#ifdef TALIQOR_WITH_LSL
    } else if (command == "live") {
        const Args a(argc, argv, {"--from-lsl", "--age", "--eyes", "--hardware", "--to-lsl", "--out", "--every",
                                  "--seconds", "--unit", "--resolve-timeout", "--source-wait", "--view", "--norms",
                                  "--allow-missing-norms", "--allow-nonfinite"});
        if (!a.positional.empty()) throw Usage("live takes no recording; name the stream with --from-lsl");
        LiveOptions o;
        o.query = a.need("--from-lsl");
        o.subject = subject(a);
        if (a.has("--to-lsl")) o.toLsl = a.need("--to-lsl");
        if (a.has("--out")) o.out = outFile(a);
        if (a.has("--every")) o.every = every(a);
        if (a.has("--seconds")) o.seconds = number("--seconds", a.need("--seconds"));
        if (a.has("--unit")) o.unit = a.need("--unit");
        if (a.has("--resolve-timeout")) o.resolveTimeout = number("--resolve-timeout", a.need("--resolve-timeout"));
        if (a.has("--source-wait")) o.sourceWait = number("--source-wait", a.need("--source-wait"));
        if (a.has("--view")) o.view = a.need("--view");
        runLive(o);
    } else if (command == "replay") {
        const Args a(argc, argv, {"--to-lsl", "--channels", "--speed", "--loop"});
        if (a.positional.size() != 1) throw Usage("replay takes one recording");
        ReplayOptions o;
        o.recording = a.positional[0];
        o.name = a.need("--to-lsl");
        if (a.has("--channels")) o.channels = splitList(a.need("--channels"));
        if (a.has("--speed")) o.speed = number("--speed", a.need("--speed"));
        o.loop = a.has("--loop");
        runReplay(o);
#endif
    } else if (command == "help" || command == "--help" || command == "-h") {
        std::printf(kUsage, double(kDemoAge));
    } else {
        throw Usage(command.empty() ? "no command given" : "unknown command '" + command + "'");
    }
    return 0;
}

}  // namespace

// What could not be written to standard output (a full disk, a closed pipe)
// fails the run: the summary is part of what it promised.
static int stdoutChecked(int code) {
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int why = errno;
    if (std::fclose(stdout) == 0 && !failed) return code;
    std::fprintf(stderr, "taliqor: cannot write the standard output%s%s\n", why || errno ? ": " : "",
                 why ? std::strerror(why) : errno ? std::strerror(errno) : "");
    return code == 0 ? 1 : code;
}

int main(int argc, char **argv) {
    installInterruptHandler();
    try {
        return stdoutChecked(run(argc, argv));
    } catch (const Usage &e) {
        std::fprintf(stderr, "taliqor: %s\n", e.what());
        std::fprintf(stderr, kUsage, double(kDemoAge));
        return 2;
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "taliqor: %s\n", e.what());
        return 1;
    }
}
