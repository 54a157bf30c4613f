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
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "error.h"
#include "interrupt.h"
#include "labels.h"
#include "units.h"

namespace {

using namespace tq::cli;

// The bundled recording's subject: the dataset publishes no ages, so the demo
// assumes a young adult, in the age group (17 to 20) with most subjects in
// the bundled norms.
constexpr float kDemoAge = 18.0f;
// Also demo's default for --every. The help text of kDemo spells the number out, and the
// static_assert above kDemo holds the two together.
constexpr long long kDemoEvery = 16;  // 10 frames per second at 160 Hz

// What the overview and each command's help say about a command.
struct CommandText {
    // What the user types as the first argument; findCommand compares it exactly, and the help and
    // the error messages print it.
    const char *name;
    // Printed as it stands, so the text carries its own indentation and must end in a line break:
    // pointToHelp puts "Run 'taliqor ...'" straight after it.
    const char *synopsis;  // indented usage lines
    // Written without indentation. The overview indents it by six spaces, while a command's own
    // help prints it flush left.
    const char *about;     // what it does, in lines
};

const CommandText kScore = {
    "score",
    "  taliqor score RECORDING --age YEARS --eyes open|closed [--hardware CODE]\n"
    "                [--channels LABELS] [--every N] [--out FILE.npy] [NORMS OPTIONS]\n"
    "                [--keep-artifacts] [--artifact-limit UV]\n",
    "Z-scores of an EDF, EDF+ or BDF recording: all 19 10-20 sites, or the\n"
    "2 or 4 channels named in LABELS (comma-separated, e.g. O1,O2).\n"
    "Writes every N-th sample's frame (default: rate/10, about 10 frames per\n"
    "second; --every 1 for all) to FILE.npy (default RECORDING-STEM.zscores.npy)\n"
    "with a FILE.json sidecar, and prints a summary.  Frames flagged as\n"
    "artifacts are left out of the summary and listed in the sidecar.\n"};
const CommandText kCheck = {
    "check", "  taliqor check RECORDING [--channels LABELS] [--artifact-limit UV]\n",
    "Says, per channel, whether the recording looks usable: flat, noisy, hum\n"
    "or fine, with the figures.  Exit status 3 when a channel looks unusable.\n"};
const CommandText kStream = {
    "stream",
    "  taliqor stream --rate HZ --channels LABELS --age YEARS --eyes open|closed\n"
    "                [--hardware CODE] [NORMS OPTIONS] [INPUT]\n",
    "Reads little-endian float32 frames (one microvolt value per channel)\n"
    "from INPUT (a file or FIFO; standard input if absent or -) and writes\n"
    "one float32 Z-score frame per sample to standard output.\n"};
// The text below holds 18 and 16 as plain words, which no compiler can compare with the constants.
// Changing either constant stops the build here until the text and this condition are brought
// along.
static_assert(kDemoAge == 18.0f && kDemoEvery == 16, "kDemo's text names the demo's age and --every");
const CommandText kDemo = {
    "demo", "  taliqor demo [--every N] [--out FILE.npy] [--norms DIR]\n",
    "Scores the bundled eyes-closed recording S001R02.edf, assuming age 18\n"
    "(the dataset publishes no ages), every 16th sample's frame.\n"};
#ifdef TALIQOR_WITH_TRAINING
const CommandText kTrain = {
    "train",
    "  taliqor train --protocol FILE (RECORDING | --from-lsl QUERY) --age YEARS\n"
    "                --eyes open|closed [--hardware CODE] [--channels LABELS] [--every N]\n"
    "                [--session DIR] [--realtime] [--to-lsl NAME] [--view ADDRESS]\n"
    "                [--wait-start] [NORMS OPTIONS]\n",
    "Runs a training protocol (docs/training.md) over a recording or an LSL\n"
    "EEG stream (--from-lsl, as live reads it; --to-lsl publishes the feedback\n"
    "as LSL stream NAME, type Feedback): block by\n"
    "block of its plan, every N-th sample's frame (default rate/10) gives the\n"
    "share of targets within the threshold, reward 0/1 and the inhibits that\n"
    "fired.  Prints a line per block and a summary; with --session DIR writes\n"
    "the Z-scores, the feedback, the protocol and a summary into DIR.  --view\n"
    "serves the page for the person trained (feedback, tone, Start/Pause/Next).\n"};
const CommandText kProgress = {
    "progress", "  taliqor progress DIR... [--out FILE.svg] [--table FILE.tsv]\n",
    "The trend over one person's training sessions (each DIR a record of\n"
    "train --session), in the order they started: reward share and mean |Z|\n"
    "of the targets per block and per session, as a table (TSV, standard\n"
    "output by default) and a picture (SVG).\n"};
#endif
#ifdef TALIQOR_WITH_LSL
const CommandText kLive = {
    "live",
    "  taliqor live --from-lsl QUERY --age YEARS --eyes open|closed [--hardware CODE]\n"
    "               [--to-lsl NAME] [--lsl-every N] [--out FILE.npy] [--every N]\n"
    "               [--seconds S] [--unit U] [--resolve-timeout S] [--source-wait S]\n"
    "               [--view ADDRESS] [--check-seconds S] [--artifact-limit UV]\n"
    "               [NORMS OPTIONS]\n",
    "Scores the Lab Streaming Layer EEG stream that QUERY names (e.g.\n"
    "\"type='EEG'\") and publishes its Z-scores as LSL stream NAME (type\n"
    "ZScore; every sample, or every N-th with --lsl-every) and/or writes every\n"
    "N-th sample's frame (--every; default rate/10, as score) to FILE.npy.\n"};
const CommandText kReplay = {
    "replay", "  taliqor replay RECORDING --to-lsl NAME [--channels LABELS] [--speed X] [--loop]\n",
    "Publishes a recording as an LSL EEG stream at its own rate (X times it).\n"};
#endif

// The order here is the order in the overview and in the list after a usage error. A new command
// needs an entry here and a branch in dispatch(): with the entry alone, run() accepts the name and
// dispatch() returns 0 without doing anything; with the branch alone, run() refuses the name
// before dispatch() is reached.
const CommandText *const kCommands[] = {&kScore, &kStream, &kDemo, &kCheck,
#ifdef TALIQOR_WITH_TRAINING
                                        &kTrain, &kProgress,
#endif
#ifdef TALIQOR_WITH_LSL
                                        &kLive,  &kReplay,
#endif
};

// Exact match, letter case included. Null stands both for a name that does not exist and for a
// command this build was configured without, so the two get the same "unknown command" message.
const CommandText *findCommand(const std::string &name) {
    for (const CommandText *c : kCommands)
        if (name == c->name) return c;
    return nullptr;
}

// Puts indent before every line and ends every line with a break, also a last one that had none:
// "a\nb" with two spaces becomes "  a\n  b\n". Empty input gives an empty string.
std::string indented(const std::string &lines, const std::string &indent) {
    std::string out;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        // On a last line without a break, end is npos and end - at is a huge count; substr cuts it
        // to what is left of the string.
        out += indent + lines.substr(at, end - at) + "\n";
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return out;
}

// taliqor help, taliqor --help: every command and what is shared.
std::string overview() {
    std::string s = "usage:\n";
    // The synopsis is indented already, so only the description goes through indented().
    for (const CommandText *c : kCommands) s += std::string(c->synopsis) + indented(c->about, "      ");
    s += "  taliqor help [COMMAND]\n"
         "      This overview, or the command's usage and options: taliqor COMMAND --help\n"
         "      (or -h) prints them too.\n"
         "NORMS OPTIONS:\n"
         "  --norms DIR             score against the database in DIR (default: TQNORM\n"
         "                          beside the library)\n"
         "  --allow-missing-norms   score even when channels or pairs have no norms for\n"
         "                          the age and eyes state (their rows read 0.0 and are\n"
         "                          marked \"no norms\"); without it the run refuses\n"
         "  --allow-nonfinite       feed NaN or infinite input samples on instead of\n"
         "                          stopping at the first\n"
         "--eyes takes open, closed, 1 or 0 in any letter case.  Exit status: 0 done,\n"
         "1 the run failed or a value was refused, 2 a command line not understood,\n"
         "3 (check) a channel looks unusable.\n"
         "See docs/cli.md for the output formats.\n";
    return s;
}

// A command line that cannot be understood: exit status 2, with the
// command's synopsis and where its options are described.
struct Usage : Error {
    using Error::Error;
};

// A command's help: its usage lines first, then what it does and CLI11's
// list of arguments and options.
class Help : public CLI::Formatter {
public:
    // Keeps a reference to text, not a copy, so the CommandText must outlive the formatter. The
    // k... constants above last as long as the program.
    explicit Help(const CommandText &text) : text_(text) {
        // The width of the column with the option names. The help strings of the options break
        // their own lines with \n to fit beside it, so a new width means looking at those breaks
        // again.
        column_width(30);
        label("Positionals", "Arguments");
    }
    // Replaces CLI11's whole layout: synopsis, description, arguments, option groups, exit
    // statuses. The name CLI11 passes is ignored because the synopsis spells out the full command.
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode mode) const override {
        std::string s = "usage:\n" + std::string(text_.synopsis) + "\n" + text_.about;
        const std::string arguments = make_positionals(app);
        // A command without a positional argument, such as demo, gives an empty string here and so
        // gets no "Arguments" heading.
        if (!arguments.empty()) s += "\n" + arguments;
        return s + "\n" + make_groups(app, mode) +
               "\nExit status: 0 done, 1 the run failed or a value was refused, 2 a command\n"
               "line not understood" + std::string(text_.name == std::string("check") ? ", 3 a channel looks unusable" : "") +
               ".  See docs/cli.md.\n";
    }
    // One blank line between groups, which make_groups puts there.
    std::string make_group(std::string group, bool positional, std::vector<const CLI::Option *> opts) const override {
        // Called back from make_groups for the option groups and from make_positionals for the
        // arguments, so both sections get the same look.
        std::string s = group + ":\n";
        for (const CLI::Option *o : opts) s += make_option(o, positional);
        return s;
    }

private:
    const CommandText &text_;
};

// CLI11's parser, showing what it left over with its own judgement of each:
// an option it does not know, or an argument too many.
class Parser : public CLI::App {
public:
    using CLI::App::App;
    // missing_ is a protected member of CLI::App, reachable only from a derived class. It pairs
    // each leftover text with its kind, which is what lets check() tell an unknown option from a
    // surplus argument. The reference is good as long as the parser lives.
    const missing_t &leftovers() const { return missing_; }
};

// One command's line.  CLI11 splits it (--opt value, --opt=value, a negative
// number as a value, -- before arguments that start with a dash) and writes
// the help; the values stay strings, judged by the converters below, so that
// every message is the command's own.
class Args {
public:
    // The full name, such as "taliqor score", is set here because parse() hands CLI11 a line that
    // starts at the command's name.
    explicit Args(const CommandText &text) : app_(text.about, std::string("taliqor ") + text.name) {
        app_.formatter(std::make_shared<Help>(text));
        app_.set_help_flag("-h,--help", "print this help and exit");
        // Without this CLI11 would throw on the first leftover itself, and progress could not take
        // several folders, since those after the first arrive as leftovers.
        app_.allow_extras();  // judged in check(), for this command's own messages
    }

    // An option that takes a value.
    Args &option(const char *name, const char *type, const std::string &help, bool required = false) {
        // No variable is bound to the option: CLI11 keeps the raw strings, and has() and need()
        // read them later. The option lands in the group named by the latest group() call, so the
        // order of the chained calls shapes the help.
        CLI::Option *o = app_.add_option(name)->description(help)->type_name(type)->group(group_);
        // For an option with one value CLI11 would otherwise raise its own error on a repeat. With
        // TakeAll, "--every 4 --every 8" is kept as two results, count() is 2, and check() answers
        // "--every given twice".
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);  // refused in check(), by name
        if (required) o->required();
        return *this;
    }
    Args &flag(const char *name, const char *help) {
        // A flag expects no value, so its get_items_expected_max() is 0; check() and parse() tell
        // flags from options by that.
        app_.add_flag(name)->description(help)->group(group_)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        return *this;
    }
    // The command's positional argument, at most one; none declared: none taken.
    Args &argument(const char *name, const char *help) {
        // CLI11 fills this with one value; further arguments become leftovers, which positional()
        // appends. The commands therefore see the true number of arguments and word the refusal
        // themselves.
        positional_ = app_.add_option(name)->description(help);
        return *this;
    }
    Args &group(const char *name) {
        // Holds for what is declared from here on, until the next call. The pointer is stored, not
        // the text, so name must outlive the declarations; the callers pass string literals.
        group_ = name;
        return *this;
    }
#ifdef TALIQOR_WITH_LSL
    // How an LSL EEG stream is read, for live and train (whose help says
    // they belong to --from-lsl).
    Args &streamOptions(const std::string &prefix) {
        return option("--unit", "U",
                      prefix + "the unit of every channel, overriding the\nstream's description: uV, \xc2\xb5V, mV, V, nV,\n"
                               "microvolts, ... (docs/cli.md)")
            .option("--resolve-timeout", "S", prefix + "seconds to wait for the stream (default 5)")
            .option("--source-wait", "S", prefix + "seconds to wait for a lost source to return\n(default 10)");
    }
#endif
    Args &artifactLimitOption() {
        return option("--artifact-limit", "UV",
                      "the amplitude beyond which a sample is an\nartifact, in microvolts (default 150, or 8 times\n"
                      "a channel's own rms where that is larger)");
    }
    // With all false only --norms is declared, as demo wants. The reader of these options,
    // normsOptions(const Args &), still works then, because has() answers false for an option that
    // was not declared.
    Args &normsOptions(bool all = true) {
        group("Norms options");
        option("--norms", "DIR", "score against the database in DIR\n(default: TQNORM beside the library)");
        if (all)
            flag("--allow-missing-norms",
                 "score channels and pairs without norms for the\nage and eyes state (their rows read 0.0,\n"
                 "marked \"no norms\"); without it the run refuses")
                .flag("--allow-nonfinite", "feed NaN or infinite input samples on\ninstead of stopping at the first");
        // Back to the default group, so that whatever is chained after this call is not listed
        // under the norms.
        return group("Options");
    }

    // False when the line asked for help, which is then printed.
    bool parse(int argc, char **argv) {
        try {
            // CLI11 takes the first entry for the program's name and skips it. For "taliqor score
            // a.edf" it gets "score a.edf", skips "score" and parses "a.edf"; unshifted, it would
            // read the command's name as an argument.
            app_.parse(argc - 1, argv + 1);  // from the command's name on
        } catch (const CLI::CallForHelp &) {
            // Help that was asked for is a result, so it goes to standard output. The caller
            // returns at once on false, and the run ends with status 0.
            std::fputs(app_.help().c_str(), stdout);
            return false;
        } catch (const CLI::ParseError &e) {
            // With "--agee 30" CLI11 complains that --age is missing, as --agee is a mere leftover
            // to it. check() throws first and names --agee, the real mistake; when it finds
            // nothing, the error e is worded below.
            check();  // an unknown option explains a missing one
            // CLI11 runs out of values only at the end of the line.
            const std::string last = argv[argc - 1];
            // The part before '=' is taken, so that "--rate" and "--rate=" lead to the same
            // option. When the last word is no option of this command the pointer is null and
            // CLI11's own text is used. argv[argc - 1] exists because a command's name has been
            // read before parse() is called.
            const CLI::Option *o = app_.get_option_no_throw(last.substr(0, last.find('=')));
            // Three things must hold: CLI11 counted too few or too many values, the line ends in a
            // known option, and that option takes a value. "taliqor stream --rate" then gives
            // "--rate needs a value"; a flag at the end, with a maximum of 0, does not.
            if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) && o && o->get_items_expected_max() > 0)
                throw Usage(o->get_name() + " needs a value");
            throw Usage(e.what());
        }
        // A line CLI11 accepts can still hold unknown options and repeats, since both were let
        // through on purpose.
        check();
        return true;
    }

    // Options this command does not declare are never given.
    bool has(const std::string &name) const {
        // The lookup without a throw gives null for an undeclared name. Shared readers such as
        // normsOptions() and stream(const Args &) count on it to ask for options that only some
        // commands declare.
        const CLI::Option *o = app_.get_option_no_throw(name);
        return o != nullptr && o->count() > 0;
    }
    // The value of an option as typed. For an optional one ask has() first, or its absence is
    // reported as "is required". The reference points into the parser, so it must not outlive this
    // Args.
    const std::string &need(const std::string &name) const {
        const CLI::Option *o = app_.get_option_no_throw(name);
        if (o == nullptr || o->count() == 0) throw Usage(name + " is required");
        return o->results().front();
    }
    // The positional arguments: the declared one, then any left over.
    std::vector<std::string> positional() const {
        std::vector<std::string> args;
        // The declared argument comes first because CLI11 gave it the first one on the line; the
        // leftovers follow in the order typed. For progress, "A B C" gives A from here and B, C
        // from the loop.
        if (positional_ && positional_->count()) args.push_back(positional_->results().front());
        for (const auto &[kind, text] : app_.leftovers())
            if (kind == CLI::detail::Classifier::NONE) args.push_back(text);
        return args;
    }

private:
    // Options CLI11 did not know, flags given a value (CLI11 records a bare
    // flag as "true", so --loop=true passes as --loop), options given twice.
    void check() const {
        using CLI::detail::Classifier;
        // Unknown options come before the other tests, as they often explain them. The text is cut
        // at '=', so "--foo=3" is reported as --foo.
        for (const auto &[kind, text] : app_.leftovers())
            if (kind == Classifier::LONG || kind == Classifier::SHORT)
                throw Usage("unknown option " + text.substr(0, text.find('=')));
        for (const CLI::Option *o : app_.get_options()) {
            // Skips the positional argument, whose surplus the commands judge by number, and
            // options that were not given.
            if (o == positional_ || o->count() == 0) continue;
            // "--loop=5" is recorded as "5" and refused here. This comes before the repeat test,
            // so a flag that is both repeated and given a value is reported for the value.
            if (o->get_items_expected_max() == 0)  // a flag
                for (const std::string &r : o->results())
                    if (r != "true") throw Usage(o->get_name() + " takes no value");
            if (o->count() > 1) throw Usage(o->get_name() + " given twice");
        }
    }

    // Owns the options; positional_ and the pointers from get_option_no_throw point into it.
    Parser app_;
    // Stays null for a command that declares no argument, and positional() then returns the
    // leftovers alone.
    CLI::Option *positional_ = nullptr;
    const char *group_ = "Options";
};

// Printed after the demo's summary: what it scored against and how to read it.
void printDemoNote(const Coverage &c, bool ownNorms) {
    // Takes the coverage of the run just done, so the sentence names the ages and eyes states of
    // the database in use and not a fixed text.
    std::printf("\nAbout these figures: they are Z-scores against the database named above, which\n"
                "has norms for %s; other ages and eyes states are refused\n"
                "unless --allow-missing-norms is given.\n",
                c.coversText().c_str());
    // A synthetic database gets its warning even when the user chose it with --norms. The
    // explanation of the +2 Z holds for the bundled norms alone, so it is left out when ownNorms
    // is true.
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

// Base 10 alone, and the whole text must be used up: "16" gives 16, "16x" stops at the x and is
// refused. The name goes into the message, so it should be the option as typed.
long long wholeNumber(const std::string &name, const std::string &text) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look refused.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Empty text needs its own test: end then points at the closing zero, as it does after a full
    // parse. A number too large for long long has errno set to ERANGE and is refused, not clipped.
    if (text.empty() || *end != '\0' || errno != 0) throw Usage(name + " must be a whole number, not '" + text + "'");
    return v;
}

// Like wholeNumber, but for decimals and exponents. strtod also reads "inf" and "nan" without an
// error, hence the isfinite test; callers can then compare the result without thinking of NaN.
double number(const std::string &name, const std::string &text) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v))
        throw Usage(name + " must be a number, not '" + text + "'");
    return v;
}

#ifdef TALIQOR_WITH_LSL
// --unit: a spelling of the one table of units (units.h), which also reads the
// units of the stream's description.
std::string voltageUnit(const std::string &text) {
    // Error and not Usage: the line was understood and the value refused, so the exit status is 1.
    // The text is handed on in the user's spelling, not as a factor.
    if (!microvoltsPerUnit(text))
        throw Error("--unit must be a voltage unit (" + std::string(kVoltageUnits) + refusedUnitNote(text) + "), not '" +
                    text + "'");
    return text;
}
#endif

// A number of years as people write it: digits with an optional fraction
// (no hex, no exponent, no "inf").  The library judges the range.
float years(const std::string &text) {
    // The test is a count: digits, dots and a leading minus must add up to the whole length, so no
    // other character fits in. "7.5" has 2 + 1 + 0 = 3 of 3 and passes; "1e3" has 2 of 3 and does
    // not.
    const std::size_t digits = std::count_if(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // A minus is let through so that "-5" is judged as an age out of range and not as a misspelled
    // number.
    const std::size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    const bool shape = digits > 0 && std::count(text.begin(), text.end(), '.') <= 1 &&
                       digits + std::count(text.begin(), text.end(), '.') + start == text.size();
    if (!shape) throw Usage("--age must be a number of years such as 30 or 7.5, not '" + text + "'");
    // The shape is settled, so strtof reads the text to its end and needs no end pointer.
    return std::strtof(text.c_str(), nullptr);
}

// The eyes state: open/closed or 1/0, any letter case, spaces around ignored.
int eyesState(const std::string &text) {
    // w is the text in lower case without white space. On its own it would turn "o pen" into
    // "open", which the next test prevents.
    std::string w;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compares the length between the outer blanks with that of w; they differ when white space
    // lies inside. " Open " has 4 and 4 and passes, "o pen" has 5 and 4 and is refused. The npos
    // test comes first because text of blanks alone has no ends to subtract.
    const bool inner = text.find_first_not_of(" \t") != std::string::npos &&
                       text.find_last_not_of(" \t") - text.find_first_not_of(" \t") + 1 == w.size();
    if (inner && (w == "closed" || w == "0")) return 0;
    if (inner && (w == "open" || w == "1")) return 1;
    throw Usage("--eyes must be open or closed (or 1 or 0), not '" + text + "'");
}

// Turns the options declared by Args::normsOptions into values. An empty dir stands for the
// default database, and demo() also reads it that way.
NormsOptions normsOptions(const Args &a) {
    NormsOptions n;
    if (a.has("--norms")) {
        n.dir = a.need("--norms");
        // An empty folder name would otherwise pass for "no --norms given" and quietly score
        // against the default database.
        if (n.dir.empty()) throw Usage("--norms needs a folder");
    }
    n.allowMissingNorms = a.has("--allow-missing-norms");
    n.allowNonfinite = a.has("--allow-nonfinite");
    return n;
}

// --every, --lsl-every: a whole number; 0 or less is a refused value, not a
// misread line.
long long atLeastOne(const Args &a, const std::string &name) {
    // Two ways to fail: "--every x" is a Usage from wholeNumber, status 2, and "--every 0" is an
    // Error, status 1. Call it after has(), as need() refuses an absent option.
    const long long n = wholeNumber(name, a.need(name));
    if (n < 1) throw Error(name + " must be a whole number of at least 1");
    return n;
}

// --out: an .npy file, its sidecar beside it as .json.
std::string outFile(const Args &a) {
    const std::string &out = a.need("--out");
    // The comparison heeds letter case, so "z.NPY" is refused. So is a bare ".npy", which
    // std::filesystem takes for a name without an extension.
    const std::string ext = std::filesystem::path(out).extension().string();
    if (ext != ".npy")
        throw Usage("--out must name a .npy file (its sidecar is written beside it as .json), not '" + out + "'");
    return out;
}

// Needs the options that subjectOptions() declares and the norms options; a command that calls it
// must have chained both before parse().
SubjectOptions subject(const Args &a) {
    SubjectOptions s;
    s.age = years(a.need("--age"));
    s.eyesOpen = eyesState(a.need("--eyes"));
    if (a.has("--hardware")) {
        const long long h = wholeNumber("--hardware", a.need("--hardware"));
        // The bounds keep the cast to int below from changing the number. Whether the code is one
        // of those the help lists is not decided here.
        if (h < -1000000 || h > 1000000) throw Usage("--hardware code out of range");
        s.hardware = static_cast<int>(h);
    }
    s.norms = normsOptions(a);
    return s;
}

// The options of the subject, shared by score, stream and live.
Args &subjectOptions(Args &a) {
    // Returns the same Args, so a command can go on chaining its own options. The two marked true
    // are required: CLI11 refuses the line without them.
    return a.option("--age", "YEARS", "the subject's age in years, such as 30 or 7.5", true)
        .option("--eyes", "open|closed", "eyes open or closed (also 1 or 0), any case", true)
        .option("--hardware", "CODE", "amplifier code of the band correction: 0 (none,\nthe default), 10, 11, 12, 20 or 30");
}

// The bundled recording: beside the working directory's data/, in the source
// tree this program was built from, or where it was installed.
std::string demoRecording() {
    // Tried in this order, and the first that exists wins, so a copy under the working directory's
    // data/ goes before the others. The two macros must be string literals, since they are joined
    // to the file name at compile time.
    const char *candidates[] = {"data/S001R02.edf", TALIQOR_SOURCE_DATA "/S001R02.edf",
                                TALIQOR_INSTALL_DATA "/S001R02.edf"};
    for (const char *c : candidates)
        if (std::filesystem::exists(c)) return c;
    throw Error("cannot find the bundled recording S001R02.edf (looked in data/, " TALIQOR_SOURCE_DATA
                " and " TALIQOR_INSTALL_DATA ")");
}

// --artifact-limit: a positive number of microvolts.
double artifactLimit(const Args &a) {
    // Text that is no number ends in a Usage, status 2; zero or a negative number in an Error,
    // status 1. number() has already turned away NaN and infinity, which the comparison below
    // would let pass.
    const double uv = number("--artifact-limit", a.need("--artifact-limit"));
    if (uv <= 0) throw Error("--artifact-limit must be a positive number of microvolts, such as 150, not '" +
                             a.need("--artifact-limit") + "'");
    return uv;
}

// The pattern the other commands follow: declare the options, parse, judge the number of
// arguments, convert the values, run. Everything on the line is judged before runScore starts, so
// a mistyped option costs no work.
void score(int argc, char **argv) {
    Args a(kScore);
    a.argument("RECORDING", "EDF, EDF+ or BDF file");
    subjectOptions(a)
        .option("--channels", "LABELS", "score only these 2 or 4 channels, comma-separated\n(e.g. O1,O2); default: all 19 sites")
        .option("--every", "N", "write every N-th sample's frame, N from 1 to 10^9\n(default: rate/10, about 10 frames a second)")
        .option("--out", "FILE.npy", "the array (default: RECORDING-STEM.zscores.npy in\nthe working directory); its sidecar FILE.json\nbeside it")
        .flag("--keep-artifacts", "count frames flagged as artifacts in the summary\ntoo (they are still listed in the sidecar)")
        .artifactLimitOption()
        .normsOptions();
    // False means the help was printed. Returning normally makes that a run with status 0.
    if (!a.parse(argc, argv)) return;
    if (a.positional().size() != 1) throw Usage("score takes one recording");
    ScoreOptions o;
    o.keepArtifacts = a.has("--keep-artifacts");
    if (a.has("--artifact-limit")) o.artifactLimitUv = artifactLimit(a);
    o.recording = a.positional()[0];
    o.subject = subject(a);
    // An option that was not given leaves the field of ScoreOptions as it was constructed; the
    // same holds for the optional ones below.
    if (a.has("--channels")) o.channels = splitList(a.need("--channels"));
    if (a.has("--every")) o.every = atLeastOne(a, "--every");
    if (a.has("--out")) o.out = outFile(a);
    runScore(o);
}

// Exit status 3 when a channel looks unusable.
int check(int argc, char **argv) {
    Args a(kCheck);
    a.argument("RECORDING", "EDF, EDF+ or BDF file")
        .option("--channels", "LABELS", "check only these channels, comma-separated\n(default: all 19 sites)")
        .artifactLimitOption();
    // Help gives 0 here, not 3: no recording was judged.
    if (!a.parse(argc, argv)) return 0;
    if (a.positional().size() != 1) throw Usage("check takes one recording");
    CheckOptions o;
    o.recording = a.positional()[0];
    if (a.has("--channels")) o.channels = splitList(a.need("--channels"));
    if (a.has("--artifact-limit")) o.artifactLimitUv = artifactLimit(a);
    // runCheck returns true when the channels look usable. A recording that cannot be checked at
    // all is reported by an exception and ends with status 1.
    return runCheck(o) ? 0 : 3;
}

// Shares its name with the reader of the LSL options, stream(const Args &); the arguments of the
// call decide which one is meant.
void stream(int argc, char **argv) {
    Args a(kStream);
    a.argument("INPUT", "file or FIFO of float32 frames (default, or -:\nstandard input)")
        .option("--rate", "HZ", "samples per second, a whole number from 100 to 2048", true)
        .option("--channels", "LABELS", "the 2, 4 or 19 sites of each frame, in order,\ncomma-separated", true);
    subjectOptions(a).normsOptions();
    if (!a.parse(argc, argv)) return;
    if (a.positional().size() > 1) throw Usage("stream takes at most one input");
    StreamOptions o;
    // Without an argument the input field is left alone, and a "-" is handed on as it is.
    if (!a.positional().empty()) o.input = a.positional()[0];
    // Only that it is a whole number is settled here; the range named in the help is not tested in
    // this function.
    o.rate = wholeNumber("--rate", a.need("--rate"));
    o.channels = splitList(a.need("--channels"));
    o.subject = subject(a);
    runStream(o);
}

void demo(int argc, char **argv) {
    Args a(kDemo);
    a.option("--every", "N", "write every N-th sample's frame (default 16: 10\nframes a second; 1: every sample)")
        .option("--out", "FILE.npy", "the array (default: S001R02.zscores.npy in the\nworking directory)")
        .normsOptions(false);
    if (!a.parse(argc, argv)) return;
    // demo declares no argument, so whatever stands on the line without a dash arrives through the
    // leftovers.
    if (!a.positional().empty()) throw Usage("demo takes no recording");
    ScoreOptions o;
    // The options are those of score with this name set, so demo runs through the same runScore.
    o.command = "demo";
    o.recording = demoRecording();
    o.subject.age = kDemoAge;
    o.subject.eyesOpen = 0;
    o.subject.norms = normsOptions(a);
    o.every = a.has("--every") ? atLeastOne(a, "--every") : kDemoEvery;
    if (a.has("--out")) o.out = outFile(a);
    // Printed before scoring, so the assumptions stand above the summary that runScore prints.
    std::printf("Demo: %s, eyes closed, assumed age %g (the dataset publishes no ages)\n", o.recording.c_str(),
                double(kDemoAge));
    // runScore has to finish before its coverage can be passed on, which puts the note below the
    // summary. A non-empty dir means that --norms was given, since normsOptions() refuses an empty
    // one.
    printDemoNote(runScore(o), !o.subject.norms.dir.empty());
}

#ifdef TALIQOR_WITH_LSL
// The stream's options as given; an empty query when --from-lsl is not.
LslSourceOptions stream(const Args &a) {
    // Used by live and train. train declares no --seconds, so has() is false there and the field
    // keeps its default.
    LslSourceOptions o;
    if (a.has("--from-lsl")) o.query = a.need("--from-lsl");
    if (a.has("--unit")) o.unit = voltageUnit(a.need("--unit"));
    if (a.has("--seconds")) o.seconds = number("--seconds", a.need("--seconds"));
    if (a.has("--resolve-timeout")) o.resolveTimeout = number("--resolve-timeout", a.need("--resolve-timeout"));
    if (a.has("--source-wait")) o.sourceWait = number("--source-wait", a.need("--source-wait"));
    return o;
}
#endif

#ifdef TALIQOR_WITH_TRAINING
// --subject: printable text, as it goes into the record, a table and a picture.
std::string subjectId(const std::string &text) {
    // The bytes are taken as unsigned char: the bytes of a UTF-8 letter such as é are 0x80 or more
    // and pass, while as signed chars they would be negative and fall below 0x20. A tab (0x09) is
    // refused, as it would split a column of the table.
    if (text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        throw Usage("--subject needs a name or code without tabs, line breaks or other control characters");
    return text;
}

void train(int argc, char **argv) {
    Args a(kTrain);
    a.argument("RECORDING", "EDF, EDF+ or BDF file")
        .option("--protocol", "FILE", "the training protocol, a TOML file\n(docs/training.md)", true);
    subjectOptions(a)
        .option("--channels", "LABELS", "score only these 2 or 4 channels, comma-separated\n(e.g. O1,O2); default: all 19 sites")
        .option("--every", "N", "decide on every N-th sample's frame, N from 1 to\n10^9 (default: rate/10)")
        .option("--session", "DIR", "write the record into DIR (created; an existing\nDIR must be empty)")
        .option("--subject", "ID", "who trains, written into the record (taliqor\nprogress keeps one person's sessions apart)")
        .flag("--realtime", "run at the recording's own rate (default: as fast\nas it can)")
#ifdef TALIQOR_WITH_VIEW
        .option("--view", "ADDRESS", "serve the training page at ADDRESS: PORT (on\n127.0.0.1) or HOST:PORT")
        .flag("--wait-start", "with --view: the plan waits for the page's Start")
#endif
#ifdef TALIQOR_WITH_LSL
        .group("Lab Streaming Layer")
        .option("--from-lsl", "QUERY", "train on the LSL EEG stream QUERY names instead\nof a recording, e.g. \"type='EEG'\"")
        .option("--to-lsl", "NAME", "publish the feedback as LSL stream NAME (type\nFeedback)")
        .streamOptions("--from-lsl: ")
#endif
        .normsOptions();
    if (!a.parse(argc, argv)) return;
    TrainOptions o;
#ifdef TALIQOR_WITH_LSL
    // In a build without LSL this step is absent and the query is expected to stay empty, which
    // makes the test below ask for a recording.
    o.stream = stream(a);
    if (a.has("--to-lsl")) o.toLsl = a.need("--to-lsl");
#endif
    // An empty query counts as none, so "--from-lsl=" without a recording gets this message too.
    // Together with the next test it leaves exactly one source.
    if (o.stream.query.empty() && a.positional().size() != 1)
        throw Usage("train takes one recording, or --from-lsl QUERY");
    if (!o.stream.query.empty() && !a.positional().empty())
        throw Usage("train takes a recording or --from-lsl QUERY, not both");
    o.protocol = a.need("--protocol");
    // Index 0 exists here: with an empty query the test above let exactly one argument through.
    if (o.stream.query.empty()) o.recording = a.positional()[0];
    o.subject = subject(a);
    if (a.has("--channels")) o.channels = splitList(a.need("--channels"));
    if (a.has("--every")) o.every = atLeastOne(a, "--every");
    if (a.has("--session")) {
        o.session = a.need("--session");
        // An empty name is refused because an empty o.session would look the same as no --session
        // at all.
        if (o.session.empty()) throw Usage("--session needs a folder");
    }
    if (a.has("--subject")) o.subjectId = subjectId(a.need("--subject"));
    o.realtime = a.has("--realtime");
#ifdef TALIQOR_WITH_VIEW
    if (a.has("--view")) o.view = a.need("--view");
    o.waitStart = a.has("--wait-start");
    // The plan would wait for a button on a page that is not served.
    if (o.waitStart && o.view.empty()) throw Usage("--wait-start waits for the page's Start: give --view ADDRESS too");
#endif
    runTrain(o);
}

void progress(int argc, char **argv) {
    Args a(kProgress);
    a.argument("DIR", "a record of taliqor train --session; one or more")
        .option("--out", "FILE.svg", "draw the trend into FILE.svg")
        .option("--table", "FILE.tsv", "write the table into FILE.tsv (default: standard\noutput)");
    if (!a.parse(argc, argv)) return;
    ProgressOptions o;
    // The first folder and the leftovers in one list, in the order typed. Their number is open, so
    // the test below only asks for at least one.
    o.sessions = a.positional();
    if (o.sessions.empty()) throw Usage("progress needs one or more session folders (train --session DIR)");
    if (a.has("--out")) o.out = a.need("--out");
    if (a.has("--table")) o.table = a.need("--table");
    runProgress(o);
}
#endif

#ifdef TALIQOR_WITH_LSL
void live(int argc, char **argv) {
    Args a(kLive);
    // Required, so CLI11 refuses a line without it; the test on an empty query that train needs
    // has no counterpart here.
    a.option("--from-lsl", "QUERY", "LSL predicate naming the EEG stream, e.g.\n\"type='EEG'\" or \"name='Cap 1'\"", true);
    subjectOptions(a)
        .group("Outputs (one or more)")
        .option("--to-lsl", "NAME", "publish the Z-scores as LSL stream NAME\n(type ZScore)")
        .option("--lsl-every", "N", "publish every N-th sample's frame on NAME\n(default 1: every sample)")
        .option("--out", "FILE.npy", "write the Z-scores to FILE.npy, with FILE.json")
        .option("--every", "N", "frames of FILE.npy: every N-th sample's (default:\nrate/10, about 10 frames a second)")
        .option("--view", "ADDRESS", "serve the live view at ADDRESS: PORT (on\n127.0.0.1) or HOST:PORT")
        .group("Input")
        .option("--seconds", "S", "stop after S seconds of the stream (default:\nrun until interrupted)")
        .streamOptions("")
        .option("--check-seconds", "S", "judge each channel over the first S seconds\nbefore the first Z sample (default 5; 0: none)")
        .artifactLimitOption()
        .normsOptions();
    if (!a.parse(argc, argv)) return;
    if (!a.positional().empty()) throw Usage("live takes no recording; name the stream with --from-lsl");
    LiveOptions o;
    // The overload that takes Args, not the stream command.
    o.stream = stream(a);
    o.subject = subject(a);
    if (a.has("--to-lsl")) o.toLsl = a.need("--to-lsl");
    if (a.has("--lsl-every")) o.lslEvery = atLeastOne(a, "--lsl-every");
    if (a.has("--out")) o.out = outFile(a);
    if (a.has("--every")) o.every = atLeastOne(a, "--every");
    if (a.has("--view")) o.view = a.need("--view");
    // Not held to a positive number as --artifact-limit is, since 0 has a meaning here: no check.
    if (a.has("--check-seconds")) o.checkSeconds = number("--check-seconds", a.need("--check-seconds"));
    if (a.has("--artifact-limit")) o.artifactLimitUv = artifactLimit(a);
    runLive(o);
}

void replay(int argc, char **argv) {
    Args a(kReplay);
    a.argument("RECORDING", "EDF, EDF+ or BDF file")
        .option("--to-lsl", "NAME", "the LSL stream's name (type EEG)", true)
        .option("--channels", "LABELS", "publish only these sites, comma-separated\n(default: all 19)")
        .option("--speed", "X", "X times the recording's own rate (default 1)")
        .flag("--loop", "start again at the end, until interrupted");
    if (!a.parse(argc, argv)) return;
    if (a.positional().size() != 1) throw Usage("replay takes one recording");
    ReplayOptions o;
    o.recording = a.positional()[0];
    o.name = a.need("--to-lsl");
    if (a.has("--channels")) o.channels = splitList(a.need("--channels"));
    if (a.has("--speed")) o.speed = number("--speed", a.need("--speed"));
    // A flag carries no value; that it was given is the whole message.
    o.loop = a.has("--loop");
    runReplay(o);
}
#endif

// The caller must have found the name with findCommand, because an unknown one falls through to 0,
// as if it had succeeded. check returns a status of its own; the others return nothing and report
// failure by throwing, so reaching the end means success.
int dispatch(int argc, char **argv) {
    const std::string command = argv[1];
    if (command == "check") return check(argc, argv);
    if (command == "score") score(argc, argv);
    if (command == "stream") stream(argc, argv);
    if (command == "demo") demo(argc, argv);
#ifdef TALIQOR_WITH_TRAINING
    if (command == "train") train(argc, argv);
    if (command == "progress") progress(argc, argv);
#endif
#ifdef TALIQOR_WITH_LSL
    if (command == "live") live(argc, argv);
    if (command == "replay") replay(argc, argv);
#endif
    return 0;
}

// taliqor help [COMMAND]: the overview, or that command's help.
void help(int argc, char **argv) {
    if (argc > 3) throw Usage("help takes at most one command");
    // Covers "taliqor help" as well as "taliqor --help" and "-h", which run() sends here too.
    if (argc < 3) {
        std::fputs(overview().c_str(), stdout);
        return;
    }
    // Has to come before dispatch(), which would pass over an unknown name in silence.
    if (!findCommand(argv[2])) throw Usage("help: unknown command '" + std::string(argv[2]) + "'");
    // Builds the line "taliqor COMMAND --help", so both ways of asking print the same text. CLI11
    // handles the help flag before it looks for required options, so no --age is needed. The null
    // at the end keeps the shape of a real argv and is not counted in the 3.
    char *line[] = {argv[0], argv[2], const_cast<char *>("--help"), nullptr};
    dispatch(3, line);
}

int run(int argc, char **argv) {
    // With no argument the name is empty, which no command matches, so the last branch reports "no
    // command given".
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "help" || command == "--help" || command == "-h")
        help(argc, argv);
    else if (findCommand(command))
        return dispatch(argc, argv);
    else
        throw Usage(command.empty() ? "no command given" : "unknown command '" + command + "'");
    return 0;
}

// What could not be written to standard output (a full disk, a closed pipe)
// fails the run: the summary is part of what it promised.
int stdoutChecked(int code) {
    // Cleared so that a reason printed below comes from the calls here and not from something
    // earlier.
    errno = 0;
    // The flush brings out what is still in the buffer; ferror remembers a write that failed
    // earlier in the run, even if this flush succeeds.
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    // Kept now, because fclose below may overwrite errno.
    const int why = errno;
    // fclose stands first in the condition, so it runs even after a failed flush; some errors show
    // only on closing. Nothing may be printed to standard output after this.
    if (std::fclose(stdout) == 0 && !failed) return code;
    std::fprintf(stderr, "taliqor: cannot write the standard output%s%s\n", why || errno ? ": " : "",
                 why ? std::strerror(why) : errno ? std::strerror(errno) : "");
    // A status that already tells of something, such as the 3 of check, is kept; only a 0 turns
    // into 1.
    return code == 0 ? 1 : code;
}

std::string commandNames() {
    std::string names;
    // The leading space and the closing comma fit the sentence in pointToHelp, which adds " help"
    // after the last one: "one of: score, stream, demo, check, help".
    for (const CommandText *c : kCommands) names += std::string(" ") + c->name + ",";
    return names;
}

// After a usage error: the command's synopsis (or the list of commands) and
// where to read more.
void pointToHelp(const std::string &command) {
    // "help" itself is not in the table, so an error such as "help takes at most one command" ends
    // with the list of commands.
    if (const CommandText *c = findCommand(command))
        std::fprintf(stderr, "usage:\n%sRun 'taliqor %s --help' for its options.\n", c->synopsis, c->name);
    else
        std::fprintf(stderr, "usage: taliqor COMMAND [OPTIONS], COMMAND one of:%s help\n"
                             "Run 'taliqor --help' for an overview.\n",
                     commandNames().c_str());
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before any command runs, so an interrupt during a long wait or run finds the handler
    // in place.
    installInterruptHandler();
    try {
        // The output is checked only when run() returns; after an exception the status is already
        // 1 or 2.
        return stdoutChecked(run(argc, argv));
    } catch (const Usage &e) {
        // Must stand before the handler for std::exception. Handlers are tried in order, and the
        // general one would catch a Usage first and give status 1 without the synopsis.
        std::fprintf(stderr, "taliqor: %s\n", e.what());
        pointToHelp(argc > 1 ? argv[1] : "");
        return 2;
    } catch (const std::exception &e) {
        // Standard output may be buffered while stderr is not. Flushing first keeps the message
        // below what was printed before the failure when both go to one place.
        std::fflush(stdout);
        std::fprintf(stderr, "taliqor: %s\n", e.what());
        return 1;
    }
}
