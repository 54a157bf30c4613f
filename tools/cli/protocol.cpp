/*
 * Turns a protocol's TOML text into a Protocol, stopping at the first thing it cannot accept with
 * an Error that carries the path and line. parseProtocol parses the text into a table, then passes
 * one Reader and one Protocol through the section readers, which check the values and fill in the
 * fields. The reward section is read first, because the checks on targets and adaptation use the
 * rule and the starting values it stores. readProtocol only adds loading the file's bytes.
 * LabelPattern::matches tests a label against the parts that Reader::pattern split.
 */
#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>

#include <toml++/toml.h>

#include "error.h"

namespace tq::cli {
namespace {

constexpr const char *kPatternFix = "write measure/site-or-pair/band, each part *, {a,b} or one name, e.g. zap/*/alpha";

int lineOf(const toml::node &n) { return static_cast<int>(n.source().begin.line); }

std::string join(std::initializer_list<const char *> words) {
    std::string s;
    for (const char *w : words) s += (s.empty() ? "" : ", ") + std::string(w);
    return s;
}

// %g keeps bounds short in messages: 0.10 prints as 0.1 and 10.0 as 10.
std::string shown(double v) {
    char s[32];
    std::snprintf(s, sizeof s, "%g", v);
    return s;
}

// Reads one protocol file's tables, failing with its name and the line.
class Reader {
public:
    explicit Reader(const std::string &path) : path_(path) {}

    // Since this never returns, the checks below need no else branch: after a null or type test
    // that fails here, the code goes on to use the node.
    [[noreturn]] void fail(int line, const std::string &text) const { throw Error(protocolMessage(path_, line, text)); }

    // Every key of t is one of keys: a misspelt key is refused, not ignored.
    void onlyKeys(const toml::table &t, const std::string &where, std::initializer_list<const char *> keys) const {
        // Looks at this table's own keys only, so each nested table needs its own call with its
        // own list.
        for (const auto &[key, node] : t) {
            bool known = false;
            for (const char *k : keys) known = known || key.str() == k;
            if (!known)
                fail(static_cast<int>(key.source().begin.line),
                     "unknown key '" + std::string(key.str()) + "' in " + where + "; its keys are " + join(keys));
        }
    }

    // Null means absent and optional. The line is passed in because a missing table has no node to
    // take one from; a key of the wrong type is reported at its own line.
    const toml::table *table(const toml::table &t, const char *key, bool required, int line) const {
        const toml::node *n = t.get(key);
        if (n == nullptr) {
            if (required) fail(line, "no [" + std::string(key) + "] table; add one (see docs/training.md)");
            return nullptr;
        }
        if (!n->is_table()) fail(lineOf(*n), std::string(key) + " must be a table, written [" + key + "]");
        return n->as_table();
    }

    // A number (an integer is one too) from lo to hi; def when absent and not required.
    double number(const toml::table &t, const std::string &where, const char *key, double lo, double hi,
                  const std::string &meaning, bool required = true, double def = 0) const {
        const toml::node *n = t.get(key);
        if (n == nullptr) {
            // The default is not checked against lo and hi, which lets the inhibits use an
            // infinite default that could not be written in the file.
            if (!required) return def;
            fail(lineOf(t), where + " has no " + key + "; add " + key + " = a number from " + shown(lo) + " to " +
                                shown(hi) + " (" + meaning + ")");
        }
        const std::optional<double> v = n->value<double>();
        // TOML can spell nan and inf, and a NaN would pass both range comparisons because each is
        // false for it, hence the isfinite test.
        if (!n->is_number() || !v || !std::isfinite(*v) || *v < lo || *v > hi)
            fail(lineOf(*n),
                 where + " " + key + " must be a number from " + shown(lo) + " to " + shown(hi) + " (" + meaning + ")");
        return *v;
    }

    long long milliseconds(const toml::table &t, const std::string &where, const char *key, long long hi) const {
        const toml::node *n = t.get(key);
        if (n == nullptr) return 0;
        // The integer test comes first, so the values dereferenced after it are present. A float
        // is refused even when whole: 250.0 fails where 250 passes. An absent key gives 0.
        if (!n->is_integer() || *n->value<long long>() < 0 || *n->value<long long>() > hi)
            fail(lineOf(*n),
                 where + " " + key + " must be a whole number of milliseconds from 0 to " + std::to_string(hi));
        return *n->value<long long>();
    }

    std::string text(const toml::table &t, const std::string &where, const char *key, bool required,
                     const std::string &fix) const {
        const toml::node *n = t.get(key);
        if (n == nullptr) {
            if (required) fail(lineOf(t), where + " has no " + key + "; " + fix);
            return {};
        }
        if (!n->is_string()) fail(lineOf(*n), where + " " + key + " must be a string in quotes; " + fix);
        const std::string s = *n->value<std::string>();
        // With written empty strings refused, an empty result can only mean that an optional key
        // was absent.
        if (s.empty() || s.find_first_of("\t\r\n") != std::string::npos)
            fail(lineOf(*n), where + " " + key + " must be one line of text, without tabs; " + fix);
        return s;
    }

    LabelPattern pattern(const toml::node &n, const std::string &where) const {
        if (!n.is_string()) fail(lineOf(n), where + " must be a pattern in quotes; " + kPatternFix);
        LabelPattern p;
        p.text = *n.value<std::string>();
        // Text and line are set before the split, because splitPart quotes both when it refuses a
        // part.
        p.line = lineOf(n);
        std::stringstream parts(p.text);
        for (std::string part; std::getline(parts, part, '/');) p.parts.push_back(splitPart(part, p, where));
        // getline yields nothing after a final slash, so "zap/Pz/alpha/" also splits into three
        // parts and needs the second test. Empty text has no parts and fails the count first, so
        // back() is not called on an empty string.
        if (p.parts.size() != 3 || p.text.back() == '/')
            fail(p.line, where + " '" + p.text + "' must have three parts; " + kPatternFix);
        return p;
    }

    const std::string &path() const { return path_; }

private:
    // Returns the names one part accepts: "{Fz,Cz}" gives Fz and Cz, "alpha" gives alpha. "*"
    // gives an empty list, which matches reads as anything, so a part that yields no names by
    // mistake has to be refused rather than returned.
    std::vector<std::string> splitPart(const std::string &part, const LabelPattern &p, const std::string &where) const {
        const auto bad = [&] {
            fail(p.line, where + " '" + p.text + "': the part '" + part + "' is not understood; " + kPatternFix);
        };
        if (part == "*") return {};
        std::vector<std::string> names;
        const bool list = part.size() >= 2 && part.front() == '{' && part.back() == '}';
        std::stringstream items(list ? part.substr(1, part.size() - 2) : part);
        for (std::string name; std::getline(items, name, ',');) {
            if (name.empty() || name.find_first_of("*{}, \t") != std::string::npos) bad();
            names.push_back(name);
        }
        // getline drops the empty item after a last comma, so "{a,}" would pass as "{a}" without
        // the look at the character before the brace. "{}" is caught by the first test.
        if (names.empty() || (list && part[part.size() - 2] == ',')) bad();
        return names;
    }

    std::string path_;
};

void readReward(const Reader &r, const toml::table &t, Protocol &p) {
    p.rewardLine = lineOf(t);
    const std::string rule = r.text(t, "[reward]", "rule", true, "write rule = \"share\" or rule = \"direction\"");
    if (rule == "share") {
        r.onlyKeys(t, "[reward] (rule \"share\")", {"rule", "threshold", "share", "hold_ms", "refractory_ms"});
        p.rule = RewardRule::Share;
        p.threshold = r.number(t, "[reward]", "threshold", 0.1, 10, "a target is within when its |Z| is at most this");
        p.share = r.number(t, "[reward]", "share", 0.01, 1, "the fraction of targets that must be within");
    } else if (rule == "direction") {
        r.onlyKeys(t, "[reward] (rule \"direction\")",
                   {"rule", "measure", "direction", "threshold", "hold_ms", "refractory_ms"});
        p.rule = RewardRule::Direction;
        const toml::node *m = t.get("measure");
        if (m == nullptr) r.fail(lineOf(t), "[reward] has no measure; add measure = \"zap/Pz/alpha\" (one Z-score)");
        // The measure becomes the single entry of targets. parseProtocol refuses a [targets] table
        // under this rule, so nothing is appended to it later.
        p.targets = {r.pattern(*m, "[reward] measure")};
        p.targetsLine = lineOf(*m);
        const std::string d = r.text(t, "[reward]", "direction", true, "write direction = \"above\" or \"below\"");
        if (d != "above" && d != "below")
            r.fail(lineOf(*t.get("direction")), "[reward] direction must be \"above\" or \"below\", not \"" + d + "\"");
        p.direction = d == "above" ? 1 : -1;
        p.threshold = r.number(t, "[reward]", "threshold", -10, 10, "the Z the measure must pass");
    } else {
        r.fail(lineOf(*t.get("rule")), "[reward] rule must be \"share\" or \"direction\", not \"" + rule + "\"");
    }
    p.holdMs = r.milliseconds(t, "[reward]", "hold_ms", 60000);
    p.refractoryMs = r.milliseconds(t, "[reward]", "refractory_ms", 60000);
}

// Needs readReward to have run: it reads the rule, and the share or threshold that adaptation
// starts from.
void readAdapt(const Reader &r, const toml::table &t, Protocol &p) {
    Adaptation &a = p.adapt;
    r.onlyKeys(t, "[adapt]", {"adjust", "reward_fraction", "window_s", "step_per_s", "min", "max"});
    a.on = true;
    a.line = lineOf(t);
    const std::string what = r.text(t, "[adapt]", "adjust", true, "write adjust = \"threshold\" or \"share\"");
    if (what != "threshold" && what != "share")
        r.fail(lineOf(*t.get("adjust")), "[adapt] adjust must be \"threshold\" or \"share\", not \"" + what + "\"");
    if (what == "share" && p.rule != RewardRule::Share)
        r.fail(lineOf(*t.get("adjust")),
               "[adapt] adjust = \"share\" needs rule = \"share\" in [reward]; "
               "adjust the threshold instead");
    a.adjustsShare = what == "share";
    a.rewardFraction = r.number(t, "[adapt]", "reward_fraction", 0.01, 0.99, "the fraction of frames to reward");
    a.windowSeconds = r.number(t, "[adapt]", "window_s", 1, 600, "the trailing window, in seconds of training");
    a.stepPerSecond = r.number(t, "[adapt]", "step_per_s", 1e-6, 10, "how far the value moves per second");
    // These are the limits readReward sets for the same value: 0.01 to 1 for a share, 0.1 to 10
    // for a |Z| threshold, -10 to 10 for a signed one. If they drift apart, adaptation could reach
    // a value that [reward] itself would refuse.
    const double lo = a.adjustsShare ? 0.01 : p.rule == RewardRule::Share ? 0.1 : -10;
    const double hi = a.adjustsShare ? 1 : 10;
    a.min = r.number(t, "[adapt]", "min", lo, hi, "the lowest value adaptation may reach");
    a.max = r.number(t, "[adapt]", "max", lo, hi, "the highest value adaptation may reach");
    if (a.min >= a.max) r.fail(lineOf(*t.get("max")), "[adapt] max must be greater than min");
    // The start must lie within the bounds, ends included: a share of 0.5 with min 0.6 and max 0.9
    // is refused, while min 0.5 is accepted.
    const double start = a.adjustsShare ? p.share : p.threshold;
    if (start < a.min || start > a.max)
        r.fail(a.line, "[adapt]: the starting " + what + " in [reward], " + shown(start) + ", lies outside min " +
                           shown(a.min) + " to max " + shown(a.max) + "; widen the bounds or change [reward]");
}

void readInhibits(const Reader &r, const toml::node &n, Protocol &p) {
    const toml::array *list = n.as_array();
    if (list == nullptr || !list->is_array_of_tables())
        r.fail(lineOf(n), "inhibit must be written as [[inhibit]] tables, one per inhibit");
    for (const toml::node &e : *list) {
        const toml::table &t = *e.as_table();
        r.onlyKeys(t, "[[inhibit]]", {"rows", "above", "below"});
        const toml::node *rows = t.get("rows");
        if (rows == nullptr) r.fail(lineOf(t), "[[inhibit]] has no rows; add rows = \"zap/*/high_beta\"");
        RowInhibit i;
        i.rows = r.pattern(*rows, "[[inhibit]] rows");
        if (t.get("above") == nullptr && t.get("below") == nullptr)
            r.fail(lineOf(t), "[[inhibit]] " + i.rows.text + " has no bound; add above = 2.5 and/or below = -2.5");
        // A side left out becomes infinite, and no finite Z lies beyond it, so that side does not
        // fire. With both left out the inhibit could not fire at all, which is why one is demanded
        // above.
        i.above = r.number(t, "[[inhibit]]", "above", -20, 20, "it fires when a Z is above this", false, INFINITY);
        i.below = r.number(t, "[[inhibit]]", "below", -20, 20, "it fires when a Z is below this", false, -INFINITY);
        // Values from below to above, ends included, are the ones that do not fire. With above = 1
        // and below = 2 that range would be empty, and every Z would withhold reward.
        if (i.below >= i.above) r.fail(lineOf(t), "[[inhibit]] " + i.rows.text + ": below must be less than above");
        p.inhibits.push_back(i);
    }
    // Counted after the loop, so a mistake inside one table is reported before the total. 31
    // tables pass and 32 do not.
    if (p.inhibits.size() > 31) r.fail(lineOf(n), "at most 31 [[inhibit]] tables; join patterns with {a,b}");
}

void readBlocks(const Reader &r, const toml::node *n, Protocol &p) {
    const char *fix = "add [[block]] tables with name, kind and seconds (see docs/training.md)";
    if (n == nullptr) r.fail(1, std::string("no session plan; ") + fix);
    const toml::array *list = n->as_array();
    if (list == nullptr || !list->is_array_of_tables() || list->empty())
        r.fail(lineOf(*n), std::string("block must be written as [[block]] tables; ") + fix);
    bool training = false;
    for (const toml::node &e : *list) {
        const toml::table &t = *e.as_table();
        r.onlyKeys(t, "[[block]]", {"name", "kind", "seconds", "repeat", "rest_seconds"});
        Block b;
        b.line = lineOf(t);
        b.name = r.text(t, "[[block]]", "name", true, "add name = \"baseline eyes closed\"");
        const std::string kind =
            r.text(t, "[[block]]", "kind", true, "add kind = \"baseline\", \"training\" or \"rest\"");
        if (kind != "baseline" && kind != "training" && kind != "rest")
            r.fail(lineOf(*t.get("kind")),
                   "[[block]] kind must be \"baseline\", \"training\" or \"rest\", not \"" + kind + "\"");
        b.kind = kind == "baseline" ? BlockKind::Baseline : kind == "training" ? BlockKind::Training : BlockKind::Rest;
        training = training || b.kind == BlockKind::Training;
        // number would refuse a missing key too, but this message can name the block, which helps
        // in a plan with many.
        if (t.get("seconds") == nullptr)
            r.fail(b.line, "[[block]] \"" + b.name + "\" has no time; add seconds = 180 (how long it lasts)");
        b.seconds = r.number(t, "[[block]]", "seconds", 0.1, 86400, "how long the block lasts");
        const double repeat = r.number(t, "[[block]]", "repeat", 1, 100, "how many times, a whole number", false, 1);
        // repeat is read as a double, so 2.0 counts as whole and 2.5 is refused; the cast below
        // then loses nothing.
        if (repeat != std::floor(repeat)) r.fail(lineOf(*t.get("repeat")), "[[block]] repeat must be a whole number");
        const double rest = r.number(t, "[[block]]", "rest_seconds", 0, 86400, "rest between repeats", false, 0);
        if (rest > 0 && repeat < 2)
            r.fail(lineOf(*t.get("rest_seconds")), "[[block]] rest_seconds needs repeat of 2 or more; remove it");
        const int times = static_cast<int>(repeat);
        // A block "train" with repeat 3 and a rest of 60 becomes train 1, rest after train 1,
        // train 2, rest after train 2, train 3: five blocks, with no rest after the last. A block
        // run once keeps its name without a number. The rests carry the line of the table they
        // came from.
        for (int k = 1; k <= times; ++k) {
            Block one = b;
            if (times > 1) (one.name += ' ') += std::to_string(k);
            p.blocks.push_back(one);
            if (k < times && rest > 0) p.blocks.push_back({"rest after " + one.name, BlockKind::Rest, rest, b.line});
        }
    }
    if (!training) r.fail(lineOf(*n), "the plan has no block of kind \"training\"; give one block kind = \"training\"");
}

}  // namespace

// Gives back the words readBlocks accepts for kind.
const char *blockKindName(BlockKind kind) {
    return kind == BlockKind::Baseline ? "baseline" : kind == BlockKind::Training ? "training" : "rest";
}

std::string protocolMessage(const std::string &path, int line, const std::string &text) {
    return path + ":" + std::to_string(line) + ": " + text;
}

// Walks the label one slash at a time beside the pattern's parts, comparing whole names with case.
// For "zap/Pz/alpha" the parts end at 3, 6 and 12; the last has no slash after it, so min turns
// npos into the label's length.
bool LabelPattern::matches(const std::string &label) const {
    std::size_t at = 0;
    for (const std::vector<std::string> &names : parts) {
        const std::size_t end = std::min(label.find('/', at), label.size());
        const std::string_view part = std::string_view(label).substr(at, end - at);
        bool ok = names.empty();
        for (const std::string &n : names) ok = ok || part == n;
        if (!ok) return false;
        at = end + 1;
    }
    // After the last part, at is one past the label's end: 13 for the 12 characters of
    // "zap/Pz/alpha". With a fourth part, as in "zap/Pz/alpha/x", at is still 13 where 15 is
    // needed, so the label does not match.
    return at == label.size() + 1;
}

Protocol parseProtocol(const std::string &text, const std::string &path) {
    Reader r(path);
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        // Turns the parser's own exception into the same Error form as every other refusal. It
        // does not return, so doc is a parsed table from here on.
        r.fail(static_cast<int>(e.source().begin.line),
               "not valid TOML: " + std::string(e.description()) + "; correct the line (see docs/training.md)");
    }
    r.onlyKeys(doc, "the protocol", {"name", "targets", "reward", "adapt", "inhibit", "amplitude", "block"});
    Protocol p;
    p.path = path;
    p.bytes = text;
    if (doc.get("name") != nullptr) p.name = r.text(doc, "the protocol", "name", false, "write name = \"...\"");

    readReward(r, *r.table(doc, "reward", true, 1), p);
    // The table is required under the share rule and refused under the direction rule, so
    // readReward must already have set p.rule.
    if (const toml::table *t = r.table(doc, "targets", p.rule == RewardRule::Share, 1)) {
        if (p.rule == RewardRule::Direction)
            r.fail(lineOf(*t),
                   "[targets] is for rule = \"share\"; the direction rule trains its measure: remove "
                   "[targets]");
        r.onlyKeys(*t, "[targets]", {"rows"});
        const toml::node *rows = t->get("rows");
        p.targetsLine = lineOf(*t);
        if (rows == nullptr || !rows->is_array() || rows->as_array()->empty())
            r.fail(rows ? lineOf(*rows) : lineOf(*t),
                   "[targets] rows must be a list of patterns, e.g. rows = "
                   "[\"zap/*/alpha\", \"zco/F3-F4/*\"]");
        for (const toml::node &n : *rows->as_array()) p.targets.push_back(r.pattern(n, "[targets] rows entry"));
    }
    if (const toml::table *t = r.table(doc, "adapt", false, 1)) readAdapt(r, *t, p);
    if (const toml::node *n = doc.get("inhibit")) readInhibits(r, *n, p);
    if (const toml::table *t = r.table(doc, "amplitude", false, 1)) {
        r.onlyKeys(*t, "[amplitude]", {"limit_uv"});
        // Once [amplitude] is present its limit_uv is required; without the table the field keeps
        // its 0.
        p.amplitudeLimitUv = r.number(*t, "[amplitude]", "limit_uv", 1, 100000,
                                      "the artifact detector's amplitude limit: reward "
                                      "stops while any channel's signal, its offset removed, exceeds this many uV");
    }
    readBlocks(r, doc.get("block"), p);
    return p;
}

Protocol readProtocol(const std::string &path) {
    // Binary mode keeps the bytes exactly as stored, since parseProtocol also keeps them in the
    // Protocol.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read the protocol " + path + ": check the file's name (--protocol FILE)");
    std::stringstream bytes;
    // For an empty file this marks bytes as failed, not in, so the text goes on empty and is
    // refused for its missing [reward] table.
    bytes << in.rdbuf();
    if (in.bad()) throw Error("cannot read the protocol " + path);
    return parseProtocol(bytes.str(), path);
}

}  // namespace tq::cli
