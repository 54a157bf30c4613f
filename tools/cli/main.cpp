// taliqor: Z-scores of EEG recordings and live streams, through the library's
// public entry points.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
    "                [--channels LABELS] [--every N] [--out FILE.npy]\n"
    "      Z-scores of an EDF, EDF+ or BDF recording: all 19 10-20 sites, or the\n"
    "      2 or 4 channels named in LABELS (comma-separated, e.g. O1,O2).\n"
    "      Writes every N-th frame to FILE.npy (default RECORDING-STEM.zscores.npy)\n"
    "      with a FILE.json sidecar, and prints a summary.\n"
    "  taliqor stream --rate HZ --channels LABELS --age YEARS --eyes open|closed\n"
    "                [--hardware CODE] [INPUT]\n"
    "      Reads little-endian float32 frames (one microvolt value per channel)\n"
    "      from INPUT (a file or FIFO; standard input if absent or -) and writes\n"
    "      one float32 Z-score frame per sample to standard output.\n"
    "  taliqor demo [--every N] [--out FILE.npy]\n"
    "      Scores the bundled eyes-closed recording S001R02.edf, assuming age %g.\n"
    "  taliqor help\n"
    "See docs/cli.md for the output formats.\n";

// The bundled recording's subject: the dataset publishes no ages, so the demo
// assumes a young adult, in the age group (17 to 20) with most subjects in
// the bundled norms.
constexpr float kDemoAge = 18.0f;
constexpr long long kDemoEvery = 16;  // 10 frames per second at 160 Hz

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
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    throw Usage(a + " needs a value");
                }
                bool ok = false;
                for (const char *k : known) ok = ok || a == k;
                if (!ok) throw Usage("unknown option " + a);
                if (options.count(a)) throw Usage(a + " given twice");
                options[a] = value;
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

SubjectOptions subject(const Args &a) {
    SubjectOptions s;
    const std::string &age = a.need("--age");
    char *end = nullptr;
    s.age = std::strtof(age.c_str(), &end);
    if (age.empty() || *end != '\0' || !std::isfinite(s.age))
        throw Usage("--age must be a number of years, not '" + age + "'");
    const std::string &eyes = a.need("--eyes");
    if (eyes == "open")
        s.eyesOpen = 1;
    else if (eyes == "closed")
        s.eyesOpen = 0;
    else
        throw Usage("--eyes must be open or closed, not '" + eyes + "'");
    if (a.has("--hardware")) {
        const long long h = wholeNumber("--hardware", a.need("--hardware"));
        if (h < -1000000 || h > 1000000) throw Usage("--hardware code out of range");
        s.hardware = static_cast<int>(h);
    }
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
        const Args a(argc, argv, {"--age", "--eyes", "--hardware", "--channels", "--every", "--out"});
        if (a.positional.size() != 1) throw Usage("score takes one recording");
        ScoreOptions o;
        o.recording = a.positional[0];
        o.subject = subject(a);
        if (a.has("--channels")) o.channels = splitList(a.need("--channels"));
        if (a.has("--every")) o.every = wholeNumber("--every", a.need("--every"));
        if (a.has("--out")) o.out = a.need("--out");
        runScore(o);
    } else if (command == "stream") {
        const Args a(argc, argv, {"--rate", "--channels", "--age", "--eyes", "--hardware"});
        if (a.positional.size() > 1) throw Usage("stream takes at most one input");
        StreamOptions o;
        if (!a.positional.empty()) o.input = a.positional[0];
        o.rate = wholeNumber("--rate", a.need("--rate"));
        o.channels = splitList(a.need("--channels"));
        o.subject = subject(a);
        runStream(o);
    } else if (command == "demo") {
        const Args a(argc, argv, {"--every", "--out"});
        if (!a.positional.empty()) throw Usage("demo takes no recording");
        ScoreOptions o;
        o.recording = demoRecording();
        o.subject.age = kDemoAge;
        o.subject.eyesOpen = 0;
        o.every = a.has("--every") ? wholeNumber("--every", a.need("--every")) : kDemoEvery;
        if (a.has("--out")) o.out = a.need("--out");
        std::printf("Demo: %s, eyes closed, assumed age %g (the dataset publishes no ages)\n", o.recording.c_str(),
                    double(kDemoAge));
        runScore(o);
    } else if (command == "help" || command == "--help" || command == "-h") {
        std::printf(kUsage, double(kDemoAge));
    } else {
        throw Usage(command.empty() ? "no command given" : "unknown command '" + command + "'");
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    installInterruptHandler();
    try {
        return run(argc, argv);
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
