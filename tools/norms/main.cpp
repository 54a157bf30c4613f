// taliqor-norms: makes, reads and checks the normative database files that
// the library loads from TQNORM beside itself.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "check.h"
#include "csv.h"
#include "database.h"
#include "synth.h"

namespace fs = std::filesystem;
using namespace tq::normtool;

namespace {

// Goes to standard output with exit code 0 when help is asked for, and to standard error after a
// message when the arguments are wrong. The commands and defaults it states, such as seed 1, are
// kept by hand in step with main and synth.
constexpr const char *kUsage =
    "usage: taliqor-norms <command> [arguments]\n"
    "\n"
    "  pack CSV DIR            write the twelve database files into DIR from a CSV file\n"
    "                          (- reads standard input)\n"
    "  dump DIR [CSV]          write DIR's database as CSV (to standard output without CSV)\n"
    "  check DIR               report sizes, dates, the build and values; exit 1 on any problem\n"
    "  stamp DIR               set the twelve files' date to 15 June 2002, 12:00 UTC,\n"
    "                          the date the library accepts\n"
    "  synth DIR [--seed N]    write a SYNTHETIC database from a parametric model\n"
    "                          (not norms of any population; seed default 1)\n"
    "\n"
    "CSV lines: eyes,measure,group,position,band,mean,sd\n"
    "  eyes closed|open; measure 01 02 03 11 12 13; group 0..21; position a label\n"
    "  (Fp1 Fp2 F7 F3 Fz F4 F8 T3 C3 Cz C4 T4 T5 P3 Pz P4 T6 O1 O2) or for 11 12 13\n"
    "  a pair in montage order such as Fp1-Fp2; band 0..9 (ratio slot for 03).\n"
    "  Rows left out have no norms.  See docs/norms.md.\n";

// Returns the exit code so that a command can write return usageError(...) and stop there. Code 2
// means a wrong command line; 1 is left for work that failed or a check that found problems.
int usageError(const std::string &message) {
    std::fprintf(stderr, "taliqor-norms: %s\n\n%s", message.c_str(), kUsage);
    return 2;
}

// Looks at every argument after the command, not just the first, and main asks before it
// dispatches: "pack --help" prints the usage instead of taking --help for a file name.
bool wantsHelp(const std::vector<std::string> &args) {
    for (const std::string &a : args)
        if (a == "-h" || a == "--help") return true;
    return false;
}

// A full database is a few megabytes of text; anything far larger is not one
// (or never ends, as /dev/zero does).
constexpr std::size_t kMaxCsvBytes = std::size_t(64) << 20;

// Reads the whole input into memory as raw bytes, with "-" standing for standard input. Failures
// are thrown, and main turns them into a message and exit code 1.
std::string readText(const std::string &name) {
    std::ifstream file;
    std::istream *in = &std::cin;
    if (name != "-") {
        file.open(fs::path(name), std::ios::binary);
        if (!file) throw std::runtime_error("cannot open " + name);
        in = &file;
    }
    std::string text;
    std::vector<char> buf(1 << 16);
    // The last read usually comes up short, which sets the stream's fail state although bytes
    // arrived; the gcount test keeps that tail. A 100000-byte file gives 65536 bytes, then 34464
    // from a read that reports failure, then 0, which ends the loop.
    while (in->read(buf.data(), static_cast<std::streamsize>(buf.size())) || in->gcount() > 0) {
        text.append(buf.data(), static_cast<std::size_t>(in->gcount()));
        // Tested after each chunk, so an endless input stops at most 64 KiB past the limit. A text
        // of exactly 64 MiB still passes.
        if (text.size() > kMaxCsvBytes)
            throw std::runtime_error(name + " is larger than " + std::to_string(kMaxCsvBytes >> 20) +
                                     " MB, far more than a whole database in CSV: is it the right file?");
    }
    // The loop ends the same way at end of file and on a read error. Only the bad state tells them
    // apart, since the fail state is also set by a normal end; without this test a truncated text
    // would go on to the parser.
    if (in->bad()) throw std::runtime_error("cannot read " + name);
    return text;
}

// Writes text to path through a temporary beside it and a rename (see
// writeFileReplacing).
void writeTextFile(const fs::path &path, const std::string &text) {
    writeFileReplacing(path, text.data(), text.size());
}

// Whether the file at path is the one open as standard input.
bool isStandardInput(const fs::path &path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    struct stat in {}, file {};
    // Device and inode together identify a file whatever name leads to it, so hard links and
    // symbolic links are recognised. A target that does not exist makes stat fail, which counts as
    // a different file.
    return fstat(STDIN_FILENO, &in) == 0 && stat(path.c_str(), &file) == 0 && in.st_dev == file.st_dev &&
           in.st_ino == file.st_ino;
#endif
}

// pack must never replace the CSV it reads (a CSV saved in DIR under a
// database file's name, or a hard link to one): refuses before anything is
// written, naming both.
void refuseOverwritingInput(const std::string &csv, const fs::path &dir) {
    for (int f = 0; f < kFiles; ++f) {
        const fs::path target = dir / fileNameOf(f);
        std::error_code ec;
        // With an error code the comparison does not throw: a target that is not there yet yields
        // false, so packing into a new folder goes through.
        const bool same = csv == "-" ? isStandardInput(target) : fs::equivalent(csv, target, ec);
        if (same)
            throw std::runtime_error(target.string() + " is the CSV being read (" +
                                     (csv == "-" ? std::string("standard input") : csv) +
                                     "): pack into another folder, or move the CSV out of " + dir.string() +
                                     " first; nothing written");
    }
}

// Termination signals (Ctrl-C, SIGTERM, a closed terminal) wait while a
// database is written: the folder is replaced whole before the signal ends
// the program, and no half-made folder is left beside it.
class SignalsHeld {
public:
#ifndef _WIN32
    // Adds the four signals to those already blocked and keeps the earlier mask. The destructor
    // restores that mask rather than unblocking the four, so a signal that was blocked before
    // stays blocked.
    SignalsHeld() {
        sigemptyset(&held_);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held_, s);
        sigprocmask(SIG_BLOCK, &held_, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }  // a pending signal takes effect here
    // Asks without consuming: a signal reported here stays pending and is still delivered once the
    // mask is restored.
    bool pending() const {
        sigset_t now;
        sigpending(&now);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            if (sigismember(&now, s) == 1) return true;
        return false;
    }

private:
    sigset_t held_, before_;
#else
    bool pending() const { return false; }
#endif
};

// Writes db into dir as a whole (writeDatabase) and says what it left: the
// new database whole, or nothing written, when a signal came meanwhile (the
// signal then ends the program); an earlier folder it could not remove.
void writeWhole(const char *command, const std::string &dir, const NormDatabase &db, const DatabaseWrite &how) {
    // Declared first so that it is destroyed last: a waiting signal acts only after the messages
    // below are out.
    SignalsHeld held;
    WrittenDatabase written;
    try {
        written = writeDatabase(dir, db, how);
    } catch (const std::exception &e) {
        // Printed here because unwinding destroys held before main's handler runs. With a signal
        // pending, the program may end at that point and main would never report the error;
        // without one, the rethrow leaves the report to main.
        if (held.pending()) std::fprintf(stderr, "taliqor-norms %s: interrupted; %s\n", command, e.what());
        throw;
    }
    // Only a note: the new database is already written, so a leftover folder does not change the
    // exit code.
    if (!written.leftover.empty())
        std::fprintf(stderr, "taliqor-norms %s: note: the earlier database is left in %s (%s): remove it\n", command,
                     written.leftover.string().c_str(), written.leftoverWhy.c_str());
    // The caller's own "wrote" line may never be reached once the signal is let through, so the
    // outcome is told here.
    if (held.pending())
        std::fprintf(stderr, "taliqor-norms %s: interrupted; the new database (build %s) is whole in %s\n", command,
                     written.stamp.c_str(), dir.c_str());
}

int pack(const std::vector<std::string> &args) {
    if (args.size() != 2) return usageError("pack takes CSV and DIR");
    const std::string text = readText(args[0]);
    NormDatabase db;
    // Parsing comes before any writing, and a single error stops the command, so a faulty CSV
    // leaves DIR as it was. All the errors returned are listed in one run.
    const std::vector<CsvError> errors = parseNormCsv(text, db);
    if (!errors.empty()) {
        for (const CsvError &e : errors) {
            if (e.line == 0)
                std::fprintf(stderr, "%s: %s\n", args[0].c_str(), e.message.c_str());
            else
                std::fprintf(stderr, "%s:%d: %s\n", args[0].c_str(), e.line, e.message.c_str());
        }
        std::fprintf(stderr, "taliqor-norms: nothing written\n");
        return 1;
    }
    refuseOverwritingInput(args[0], args[1]);
    DatabaseWrite how;
    how.by = "taliqor-norms pack";
    how.leaveOut = {kSyntheticMarker};  // a packed database is no synthetic one
    writeWhole("pack", args[1], db, how);
    std::printf("wrote the twelve database files into %s\n", args[1].c_str());
    return 0;
}

int dump(const std::vector<std::string> &args) {
    if (args.empty() || args.size() > 2) return usageError("dump takes DIR and an optional CSV");
    const NormDatabase db = readDatabase(args[0]);
    std::string text;
    std::error_code ec;
    // With an error code, a failed lookup counts as no marker instead of throwing. The comment
    // line put in front carries the synthetic origin into the CSV, where the marker file itself
    // does not go.
    if (fs::exists(fs::path(args[0]) / kSyntheticMarker, ec))
        text = "# SYNTHETIC database from a parametric model, not norms of any population\n";
    text += formatNormCsv(db);
    if (args.size() == 1) {
#ifdef _WIN32
        _setmode(_fileno(stdout), _O_BINARY);  // the same bytes as a CSV file, no CR added
#endif
        const bool wrote = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
        // fwrite may only have filled the buffer. Flushing here brings out a full disk or similar
        // failure while it can still become exit code 1.
        if (!wrote || std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
            throw std::runtime_error(std::string("cannot write the standard output: ") + std::strerror(errno));
        return 0;
    }
    // Compares file identity, not spelling, so another path or a link to a database file is caught
    // before writing. The exists test comes first because this form of equivalent throws on a
    // missing path, and a new CSV name is the usual case.
    for (int f = 0; f < kFiles; ++f)
        if (fs::exists(args[1]) && fs::equivalent(args[1], fs::path(args[0]) / fileNameOf(f)))
            throw std::runtime_error(args[1] + " is a file of the database being dumped: name another file");
    writeTextFile(args[1], text);
    return 0;
}

int check(const std::vector<std::string> &args) {
    if (args.size() != 1) return usageError("check takes DIR");
    const CheckReport report = checkDirectory(args[0]);
    std::printf("normative database in %s%s\n", args[0].c_str(),
                report.synthetic ? " (SYNTHETIC: from a parametric model, not norms of any population)" : "");
    for (const std::string &l : report.lines) std::printf("  %s\n", l.c_str());
    for (const std::string &w : report.warnings) std::printf("warning: %s\n", w.c_str());
    for (const std::string &p : report.problems) std::printf("problem: %s\n", p.c_str());
    // With no problems the chosen format has no conversion, and printf ignores the extra argument.
    // Warnings count neither here nor in the exit code.
    std::printf(report.problems.empty() ? "ok\n" : "%zu problem(s)\n", report.problems.size());
    return report.problems.empty() ? 0 : 1;
}

int stamp(const std::vector<std::string> &args) {
    if (args.size() != 1) return usageError("stamp takes DIR");
    stampDatabase(args[0]);
    std::printf("dated the twelve files in %s 2002-06-15 12:00 UTC\n", args[0].c_str());
    return 0;
}

int synth(const std::vector<std::string> &args) {
    std::string dir;
    std::uint64_t seed = 1;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seed") {
            if (i + 1 == args.size()) return usageError("--seed needs a number");
            // Stepping i past the number keeps the loop from taking it for DIR. If --seed is
            // repeated, the last one holds.
            const std::string &s = args[++i];
            const auto r = std::from_chars(s.data(), s.data() + s.size(), seed);
            // Both tests are needed: "12abc" parses as 12 without an error but stops at the "a",
            // while "-1", an empty string and a number beyond 64 bits set the error.
            if (r.ec != std::errc() || r.ptr != s.data() + s.size())
                return usageError("--seed " + s + " is not a whole number from 0 to 18446744073709551615");
        } else if (dir.empty() && !(args[i].size() > 1 && args[i][0] == '-')) {
            dir = args[i];
        } else {
            // Reached by a second DIR and by unknown options such as "-x". A lone "-" is accepted
            // as a folder name, because only longer arguments starting with a dash count as
            // options.
            return usageError("synth: unexpected argument " + args[i]);
        }
    }
    if (dir.empty()) return usageError("synth takes DIR");
    DatabaseWrite how;
    how.by = "taliqor-norms synth --seed " + std::to_string(seed);
    // dump looks for this file to label its output, and pack leaves it out. The seed in the text
    // is enough to generate the same model values again.
    how.files = {{kSyntheticMarker,
                  "SYNTHETIC normative database, written by taliqor-norms synth --seed " + std::to_string(seed) +
                      ".\n"
                      "Its values come from a parametric model of the resting EEG spectrum, not from\n"
                      "recordings of any population: Z-scores against it have no clinical meaning.\n"
                      "It exists so that the library, its tests and its examples run without real norms.\n"}};
    writeWhole("synth", dir, synthesize(seed), how);
    std::printf("wrote a SYNTHETIC database (model, seed %llu; not norms of any population) into %s\n",
                static_cast<unsigned long long>(seed), dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("no command given");
    const std::string command = args.front();
    args.erase(args.begin());
    // Tested before dispatch, so a request for help never starts a command that writes.
    if (command == "-h" || command == "--help" || command == "help" || wantsHelp(args)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The commands throw on failure and this one handler reports it under the command's name with
    // exit code 1. Usage errors are returned, not thrown, and keep their code 2.
    try {
        if (command == "pack") return pack(args);
        if (command == "dump") return dump(args);
        if (command == "check") return check(args);
        if (command == "stamp") return stamp(args);
        if (command == "synth") return synth(args);
        return usageError("unknown command " + command);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "taliqor-norms %s: %s\n", command.c_str(), e.what());
        return 1;
    }
}
