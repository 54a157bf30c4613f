/*
 * Turns the summary.json files of several training sessions into a tab-separated table and, on
 * request, an SVG picture. runProgress drives it: readProgress loads and checks the folders, sorts
 * the sessions by start time and refuses duplicates or mixed subjects, and progressTable and
 * progressSvg then render the same sorted list. The session figures are computed here from the
 * training blocks rather than read from the summary. NaN stands for a value that does not exist:
 * the table prints it as nan and the picture leaves it out. Outputs are written only after all the
 * records have been read and checked.
 */
#include "trainingProgress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "error.h"
#include "output.h"
#include "trainingRecord.h"

namespace tq::cli {
namespace {

namespace fs = std::filesystem;

// Compared as a whole, number included: a summary with any other format text is refused.
constexpr const char *kFormat = "taliqor training summary 1";

std::string shortest(double v) {
    if (std::isnan(v)) return "nan";
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// What is wrong with a record, and the fix.
[[noreturn]] void damaged(const std::string &summary, const std::string &what, const std::string &folder) {
    throw Error(summary + ": " + what + ": the record is damaged; make it again with taliqor train --session, or " +
                "leave " + folder + " out");
}

// A number or null (NaN) under key.
double numberOrNull(const nlohmann::json &j, const char *key, const std::string &where, const std::string &summary,
                    const std::string &folder) {
    // A null is a valid answer meaning no value and becomes NaN; a missing key or another type
    // means the record is damaged.
    const auto it = j.find(key);
    if (it != j.end() && it->is_null()) return NAN;
    if (it == j.end() || !it->is_number()) damaged(summary, where + " has no '" + key + "' (a number or null)", folder);
    return it->get<double>();
}

// A start time as train writes it, UTC: "2026-12-17T06:31:05.123456Z".
const std::regex kStarted(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");

// The same instant in one spelling, so that text order is time order.
std::string sortKey(const std::string &started) {
    // The fraction is padded to nine digits: 06:31:05.12Z ends in 05.120000000 and 06:31:05Z in
    // 05.000000000. Compared as they stand, 05.5Z would sort before 05Z, because '.' comes before
    // 'Z'. The text must have matched kStarted, which limits the fraction to nine digits; a longer
    // one would make the padding count wrap around.
    std::string key = started.substr(0, 19) + ".";
    const std::string fraction = started.size() > 20 ? started.substr(20, started.size() - 21) : "";
    return key + fraction + std::string(9 - fraction.size(), '0');
}

// Reads one folder's summary and checks it field by field, throwing an Error at the first problem.
// The subject and the protocol name may be missing and then stay empty; the start time and at
// least one block are required. Blocks keep the order of the file.
ProgressSession readSession(const std::string &folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw Error(folder + " is not a folder: name the folders that taliqor train --session wrote");
    const std::string summary = (fs::path(folder) / "summary.json").string();
    if (!fs::is_regular_file(summary, ec))  // before opening it: a FIFO would block the read
        throw Error(folder + " has no summary.json, so it is not a record of taliqor train --session: name the "
                             "folder that train --session DIR wrote (train writes summary.json at the end of a run)");
    std::ifstream in(summary, std::ios::binary);
    if (!in) throw Error("cannot read " + summary + ": check that it is readable");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // With exceptions turned off, bad JSON comes back as a discarded value, so it can be reported
    // through damaged() with the file and folder named.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) damaged(summary, "not valid JSON", folder);
    // The order of these tests matters: j is const, and operator[] on a const object is undefined
    // for a missing key, so contains has to come first.
    if (!j.is_object() || !j.contains("format") || j["format"] != kFormat)
        damaged(summary, std::string("not a training summary (its \"format\" is not \"") + kFormat + "\")", folder);

    ProgressSession s;
    s.folder = folder;
    if (!j.contains("started") || !j["started"].is_string())
        throw Error(summary + " has no start time (\"started\"; a record of an earlier taliqor train): add "
                              "\"started\": \"YYYY-MM-DDTHH:MM:SSZ\" (UTC) to it, or leave " + folder + " out");
    s.started = j["started"].get<std::string>();
    // sortKey and the labels in progressSvg cut this text at fixed positions, so its shape has to
    // be settled here.
    if (!std::regex_match(s.started, kStarted))
        damaged(summary, "\"started\" is not a UTC time such as 2026-12-17T06:31:05Z", folder);
    if (j.contains("subject")) {
        if (!j["subject"].is_string()) damaged(summary, "\"subject\" is not text", folder);
        s.subject = j["subject"].get<std::string>();
    }
    if (j.contains("protocol_name") && j["protocol_name"].is_string()) s.protocol = j["protocol_name"];

    const auto blocks = j.find("blocks");
    if (blocks == j.end() || !blocks->is_array() || blocks->empty())
        damaged(summary, "no \"blocks\" (a list of the plan's blocks)", folder);
    long long trainingFrames = 0, rewarded = 0, zFrames = 0;
    double zSum = 0;
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        const nlohmann::json &b = (*blocks)[i];
        const std::string where = "block " + std::to_string(i + 1);
        if (!b.is_object() || !b.contains("name") || !b["name"].is_string() || !b.contains("kind") ||
            !b["kind"].is_string())
            damaged(summary, where + " has no name or kind", folder);
        // Only a JSON integer passes: 10.0 is refused as well as -1.
        if (!b.contains("frames") || !b["frames"].is_number_integer() || b["frames"].get<long long>() < 0)
            damaged(summary, where + " has no 'frames' (a whole number)", folder);
        ProgressBlock p;
        p.name = b["name"];
        p.kind = b["kind"];
        p.frames = b["frames"];
        p.complete = b.value("complete", false);
        p.rewardShare = numberOrNull(b, "reward_share", where, summary, folder);
        p.meanAbsZ = numberOrNull(b, "mean_abs_z", where, summary, folder);
        // A block with frames needs a share from 0 to 1. NaN is tested by name because both
        // comparisons are false for it. A block without frames may have null here.
        if (p.frames > 0 && (std::isnan(p.rewardShare) || p.rewardShare < 0 || p.rewardShare > 1))
            damaged(summary, where + "'s reward_share is not a fraction of its frames", folder);
        // Baseline and rest blocks are kept for the table and the picture but do not count towards
        // the session's figures.
        if (p.kind == "training" && p.frames > 0) {
            trainingFrames += p.frames;
            rewarded += std::llround(p.rewardShare * double(p.frames));  // the count the fraction was made of
            // Frames are counted separately for Z, so a training block without a mean does not
            // pull the session's mean towards 0.
            if (std::isfinite(p.meanAbsZ)) {
                zFrames += p.frames;
                zSum += p.meanAbsZ * double(p.frames);
            }
        }
        s.blocks.push_back(std::move(p));
    }
    // Blocks weigh by their frames: 100 frames at 0.5 and 300 at 0.7 give (50 + 210) / 400 = 0.65,
    // not 0.6. A session without training frames gets NaN, which differs from a share of 0.
    s.rewardShare = trainingFrames ? double(rewarded) / double(trainingFrames) : NAN;
    s.meanAbsZ = zFrames ? zSum / double(zFrames) : NAN;
    return s;
}

// One person's: two records that name different subjects are refused.
void checkOnePerson(const std::vector<ProgressSession> &sessions) {
    // Comparing with the first named session is enough, since all the named ones must be equal to
    // it. Sessions without a subject are accepted with a note on stderr, and if no session names
    // one, there is no note either.
    const ProgressSession *named = nullptr;
    for (const ProgressSession &s : sessions) {
        if (s.subject.empty()) continue;
        if (named && s.subject != named->subject)
            throw Error(named->folder + " is a session of \"" + named->subject + "\" and " + s.folder + " one of \"" +
                        s.subject + "\": progress draws one person's sessions; name only that person's folders");
        if (!named) named = &s;
    }
    if (!named) return;
    for (const ProgressSession &s : sessions)
        if (s.subject.empty())
            std::fprintf(stderr,
                         "taliqor: note: %s does not say whose session it is (train --subject); drawn as one of "
                         "\"%s\"'s\n",
                         s.folder.c_str(), named->subject.c_str());
}

std::string xmlEscaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // The cast matters where char is signed: the bytes of a UTF-8 character above 0x7F
            // would be negative there and turn into spaces.
            default: out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;  // XML 1.0 has no control characters
        }
    }
    return out;
}

std::string fixed(double v, int decimals = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// The picture's geometry: a slot per session, its blocks spread across it.
struct Frame {
    double left = 70, width = 0, slot = 0;
    // Blocks share the middle 80 % of the slot, with 10 % free on either side. With two sessions
    // the slot is 405 wide, so the first of two blocks in the second session lies at 70 + 405 * (1
    // + 0.25 * 0.8 + 0.1) = 596.5. blocks is not 0, because readSession refuses an empty list.
    double x(std::size_t session, std::size_t block, std::size_t blocks) const {
        return left + slot * (double(session) + (double(block) + 0.5) / double(blocks) * 0.8 + 0.1);
    }
    double centre(std::size_t session) const { return left + slot * (double(session) + 0.5); }
};

// The colours are named in the caption that progressSvg writes, so change both together. A kind
// other than training and baseline is drawn as rest.
const char *colourOf(const std::string &kind) {
    if (kind == "training") return "#1f77b4";
    if (kind == "baseline") return "#7f7f7f";
    return "#bcbd22";  // rest
}

// One panel: an axis from 0 to top, a point per block, a line through the sessions.
void drawPanel(std::string &svg, const std::vector<ProgressSession> &sessions, const Frame &f, double y0, double height,
               double top, const char *title, const char *cls, bool reward) {
    // SVG's y grows downwards, so 0 lies at the bottom edge and top at y0. In a panel at y0 70
    // with height 180 and top 1, a value of 0.65 lies at 70 + 180 * 0.35 = 133. Larger values stay
    // on the top edge.
    const auto y = [&](double v) { return y0 + height * (1 - std::min(v, top) / top); };
    svg += "<g class=\"panel " + std::string(cls) + "\">\n";
    svg += "<text x=\"" + fixed(f.left) + "\" y=\"" + fixed(y0 - 8) + "\" font-size=\"14\">" + title + "</text>\n";
    svg += "<rect x=\"" + fixed(f.left) + "\" y=\"" + fixed(y0) + "\" width=\"" + fixed(f.width) + "\" height=\"" +
           fixed(height) + "\" fill=\"none\" stroke=\"#999\"/>\n";
    // Five axis labels at the quarters of top; the 4 added to y brings the text's middle roughly
    // level with its value.
    for (int t = 0; t <= 4; ++t) {
        const double v = top * t / 4;
        svg += "<text x=\"" + fixed(f.left - 6) + "\" y=\"" + fixed(y(v) + 4) + "\" font-size=\"11\" " +
               "text-anchor=\"end\">" + (reward ? fixed(100 * v, 0) + " %" : fixed(v, 2)) + "</text>\n";
    }
    std::string trend;
    for (std::size_t s = 0; s < sessions.size(); ++s) {
        const ProgressSession &session = sessions[s];
        for (std::size_t b = 0; b < session.blocks.size(); ++b) {
            const ProgressBlock &block = session.blocks[b];
            const double v = reward ? block.rewardShare : block.meanAbsZ;
            if (!std::isfinite(v)) continue;  // a block without frames or finite targets has no point
            // data-value carries the full number, while the position and the tooltip are rounded.
            svg += "<circle class=\"block\" data-session=\"" + std::to_string(s + 1) + "\" data-block=\"" +
                   std::to_string(b + 1) + "\" data-value=\"" + shortest(v) + "\" cx=\"" +
                   fixed(f.x(s, b, session.blocks.size())) + "\" cy=\"" + fixed(y(v)) + "\" r=\"4\" fill=\"" +
                   colourOf(block.kind) + "\"><title>session " + std::to_string(s + 1) + ", " +
                   xmlEscaped(block.name) + " (" + xmlEscaped(block.kind) + "): " +
                   (reward ? fixed(100 * v) + " %" : fixed(v, 2)) + "</title></circle>\n";
        }
        const double v = reward ? session.rewardShare : session.meanAbsZ;
        // A session without a value adds no point, so the trend line runs straight between its
        // neighbours. The red bar spans 0.4 of a slot either side of the centre, the same 80 % in
        // which the blocks lie.
        if (std::isfinite(v)) {
            if (!trend.empty()) trend += ' ';
            trend.append(fixed(f.centre(s))).append(",").append(fixed(y(v)));
            svg += "<rect class=\"session\" data-session=\"" + std::to_string(s + 1) + "\" data-value=\"" +
                   shortest(v) + "\" x=\"" + fixed(f.centre(s) - 0.4 * f.slot) + "\" y=\"" + fixed(y(v) - 1) +
                   "\" width=\"" + fixed(0.8 * f.slot) + "\" height=\"2\" fill=\"#d62728\"/>\n";
        }
    }
    if (!trend.empty())
        svg += "<polyline class=\"trend\" points=\"" + trend + "\" fill=\"none\" stroke=\"#d62728\" "
               "stroke-width=\"1.5\"/>\n";
    svg += "</g>\n";
}

// Writes bytes to path atomically; Error naming the option and the fix.
void writeOutput(const std::string &option, const std::string &path, const std::string &bytes,
                 const std::vector<std::string> &inputs) {
    checkOutputTarget(path, inputs);
    const fs::path p(path);
    // A bare file name has an empty parent path, which stands for the current folder.
    const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    try {
        writeAtomically(dir, p.filename().string(), bytes);
    } catch (const Error &e) {
        // Thrown again with the option and the path in front, so that the user can tell which of
        // the two outputs failed.
        throw Error(option + " " + path + ": " + e.what());
    }
}

// Every file of the records: none of them is ever written.
std::vector<std::string> recordFiles(const std::vector<ProgressSession> &sessions) {
    // Lists the direct entries of each folder, not just summary.json; what lies inside subfolders
    // is not listed.
    std::vector<std::string> files;
    for (const ProgressSession &s : sessions)
        for (const auto &e : fs::directory_iterator(s.folder)) files.push_back(e.path().string());
    return files;
}

}  // namespace

// Reads all the folders before comparing them, so one bad record ends the whole command. The
// result is in time order, and the session numbers in the table and the picture are positions in
// it.
std::vector<ProgressSession> readProgress(const std::vector<std::string> &folders) {
    std::vector<ProgressSession> sessions;
    for (const std::string &folder : folders) sessions.push_back(readSession(folder));
    std::stable_sort(sessions.begin(), sessions.end(), [](const ProgressSession &a, const ProgressSession &b) {
        return sortKey(a.started) < sortKey(b.started);
    });
    // After the sort, equal start times are neighbours, so one pass finds them. Comparing keys
    // also catches two spellings of one instant, such as 05Z and 05.0Z.
    for (std::size_t i = 1; i < sessions.size(); ++i)
        if (sortKey(sessions[i].started) == sortKey(sessions[i - 1].started))
            throw Error(sessions[i - 1].folder + " and " + sessions[i].folder + " started at the same moment (" +
                        sessions[i].started + "): the same session given twice? Name each session once");
    checkOnePerson(sessions);
    return sessions;
}

// One row per block, with the session's own columns repeated on each of its rows. A column added
// to the header needs its value at the same place in the row below.
std::string progressTable(const std::vector<ProgressSession> &sessions) {
    std::string t = "session\tstarted\tfolder\tsubject\tprotocol\tblock\tblock_name\tkind\tframes\tcomplete\t"
                    "reward_share\tmean_abs_z\tsession_reward_share\tsession_mean_abs_z\n";
    // Tabs and line breaks inside a text would shift the columns or split the row, so they become
    // spaces, and an empty text becomes a dash. The start time needs no such care, since
    // readSession has checked its form.
    const auto cell = [](const std::string &text) {
        std::string c = text.empty() ? "-" : text;
        std::replace_if(c.begin(), c.end(), [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; }, ' ');
        return c;
    };
    for (std::size_t s = 0; s < sessions.size(); ++s) {
        const ProgressSession &session = sessions[s];
        for (std::size_t b = 0; b < session.blocks.size(); ++b) {
            const ProgressBlock &block = session.blocks[b];
            t += std::to_string(s + 1) + "\t" + session.started + "\t" + cell(session.folder) + "\t" +
                 cell(session.subject) + "\t" + cell(session.protocol) + "\t" + std::to_string(b + 1) + "\t" +
                 cell(block.name) + "\t" + cell(block.kind) + "\t" + std::to_string(block.frames) + "\t" +
                 (block.complete ? "1" : "0") + "\t" + shortest(block.rewardShare) + "\t" +
                 shortest(block.meanAbsZ) + "\t" + shortest(session.rewardShare) + "\t" +
                 shortest(session.meanAbsZ) + "\n";
        }
    }
    return t;
}

std::string progressSvg(const std::vector<ProgressSession> &sessions) {
    Frame f;
    f.width = 900 - f.left - 20;
    // The minimum of 1 keeps an empty list from dividing by zero. Three sessions get 810 / 3 = 270
    // each.
    f.slot = f.width / double(std::max<std::size_t>(sessions.size(), 1));
    // The axis ends at the next half above the largest block mean, and at 1 or more: 1.3 gives
    // floor(2.6) / 2 + 0.5 = 1.5, and 1.5 itself gives 2, so the highest point stays below the
    // edge.
    double zTop = 1;
    for (const ProgressSession &s : sessions)
        for (const ProgressBlock &b : s.blocks)
            if (std::isfinite(b.meanAbsZ)) zTop = std::max(zTop, std::floor(b.meanAbsZ * 2) / 2 + 0.5);
    // Whichever named session comes last sets the title; checkOnePerson has made sure that they
    // all agree.
    std::string subject = "one person";
    for (const ProgressSession &s : sessions)
        if (!s.subject.empty()) subject = "\"" + s.subject + "\"";
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"900\" height=\"560\" "
                      "viewBox=\"0 0 900 560\" font-family=\"sans-serif\">\n"
                      "<rect width=\"900\" height=\"560\" fill=\"white\"/>\n";
    svg += "<text x=\"450\" y=\"22\" font-size=\"16\" text-anchor=\"middle\">Training progress of " +
           xmlEscaped(subject) + ", " + std::to_string(sessions.size()) +
           (sessions.size() == 1 ? " session" : " sessions") + "</text>\n";
    svg += "<text x=\"450\" y=\"40\" font-size=\"11\" text-anchor=\"middle\">a point per block (blue training, "
           "grey baseline, olive rest); red: the session, over its training blocks</text>\n";
    // Both panels use the same Frame, so a session stands at the same x in each. They cover y 70
    // to 250 and 310 to 490, which leaves room for the session labels at 512.
    drawPanel(svg, sessions, f, 70, 180, 1, "reward share of the frames", "reward", true);
    drawPanel(svg, sessions, f, 310, 180, zTop, "mean |Z| of the targets", "mean-abs-z", false);
    // Cuts the date and the minutes out of the start time: 2026-12-17T06:31:05Z becomes 2026-12-17
    // 06:31.
    for (std::size_t s = 0; s < sessions.size(); ++s)
        svg += "<text class=\"session-label\" x=\"" + fixed(f.centre(s)) + "\" y=\"512\" font-size=\"11\" " +
               "text-anchor=\"middle\">" + std::to_string(s + 1) + ": " + sessions[s].started.substr(0, 10) + " " +
               sessions[s].started.substr(11, 5) + " UTC</text>\n";
    svg += "</svg>\n";
    return svg;
}

void runProgress(const ProgressOptions &o) {
    const std::vector<ProgressSession> sessions = readProgress(o.sessions);
    if (!o.out.empty()) {
        // The extension is compared exactly, so .SVG in capitals is refused too.
        const std::string ext = fs::path(o.out).extension().string();
        if (ext == ".png")
            throw Error("--out " + o.out + ": this command draws SVG; name FILE.svg, or draw a PNG with python3 -m "
                        "taliqor progress (matplotlib)");
        if (ext != ".svg") throw Error("--out " + o.out + ": name a .svg file for the picture");
    }
    // Both options are empty when neither is given, and that must not count as naming the same
    // file.
    if (!o.out.empty() && o.out == o.table) throw Error("--out and --table name the same file: name two files");
    // Listed before the first write, so that both outputs are checked against the same files.
    const std::vector<std::string> inputs = recordFiles(sessions);
    const std::string table = progressTable(sessions);
    // The picture is written first; if that throws, no table comes out. Without --table the table
    // goes to stdout, even when a picture was asked for.
    if (!o.out.empty()) writeOutput("--out", o.out, progressSvg(sessions), inputs);
    if (!o.table.empty())
        writeOutput("--table", o.table, table, inputs);
    else
        std::fputs(table.c_str(), stdout);
}

}  // namespace tq::cli
