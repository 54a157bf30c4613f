// taliqor live: an LSL EEG stream in; Z-scores out as an LSL ZScore stream,
// an NPY file, or both.  Every sample the inlet delivers is scored, in order;
// each published Z sample carries the time stamp of its EEG sample.
//
// Continuity is judged from the samples' time stamps, never from how long
// the loop waited: samples that arrive late but with time stamps one period
// apart belong to the same session.  A step in the time stamps is a gap: it
// is reported, recorded in the sidecar and shown on the page, and a new
// session starts after it (the filters must not join two stretches of
// signal).  However the run ends, what was scored is committed with the
// reason.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include "commands.h"
#include "error.h"
#include "interrupt.h"
#include "labels.h"
#include "lslio.h"
#include "output.h"
#include "session.h"
#include "zreading.h"
#ifdef TALIQOR_WITH_VIEW
#include "view.h"
#endif

namespace tq::cli {
namespace {

// Waits and durations the options may ask for: at most a day.
constexpr double kMaxWait = 86400;
// At most about four months of a stream.
constexpr double kMaxSeconds = 1e7;
// Time stamps more than this beyond one sample period apart mark a gap.
constexpr double kGapTolerance = 0.1;
// A source silent this long is looked up on the network: still there, gone
// or replaced by a new outlet.
constexpr double kQuietCheck = 1.0;
// Readers of the ZScore stream get this long to take the last samples.
constexpr double kDrainSeconds = 2.0;
// The ZScore outlet keeps this much for a reader that falls behind.
constexpr int kZScoreBufferSeconds = 10;

std::string seconds(double s) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3g s", s);
    return t;
}

// What live reads from a stream's description: which of its channels are
// scored, in what order, and each one's factor to microvolts.
struct Layout {
    lsl::stream_info info;  // with its description
    std::vector<std::string> labels;  // of every stream channel
    std::vector<std::string> units;   // of every scored channel, as stated (or --unit)
    ChannelPick pick;
    std::vector<double> microvolts;  // per scored channel
    int rate = 0;
};

// One opened source: its layout and the inlet that reads it.
struct Source {
    Layout layout;
    std::unique_ptr<lsl::stream_inlet> inlet;
    double clockOffset = 0;  // add to a source time stamp for this machine's clock
};

ChannelPick pickStreamChannels(const std::vector<std::string> &labels, const std::string &stream) {
    std::set<int> sites;
    std::vector<std::string> mapped;
    for (const std::string &l : labels) {
        const int p = montagePosition(l);
        if (p < 0) continue;
        sites.insert(p);
        mapped.push_back(l);
    }
    if (sites.size() != kSites && sites.size() != 2 && sites.size() != 4) {
        std::string list;
        for (const std::string &l : labels) list += (list.empty() ? "'" : ", '") + l + "'";
        throw Error("the channel labels of stream '" + stream + "' (" + list + ") name " +
                    std::to_string(sites.size()) +
                    " of the 19 10-20 sites; live scores 2, 4 or all 19 (label the channels Fp1, T7, EEG O1-REF ... " +
                    "in the stream's desc/channels/channel/label)");
    }
    if (mapped.size() != sites.size()) {
        std::string twice;
        for (const std::string &l : mapped)
            if (std::count_if(mapped.begin(), mapped.end(),
                               [&](const std::string &m) { return montagePosition(m) == montagePosition(l); }) > 1)
                twice += (twice.empty() ? "'" : ", '") + l + "'";
        throw Error("the channel labels of stream '" + stream + "' name a site more than once (" + twice +
                    "); give each channel of the stream a label of its own at the source (its "
                    "desc/channels/channel/label)");
    }
    return sites.size() == kSites ? pickChannels(labels, {}) : pickChannels(labels, mapped);
}

// The layout of a stream whose full description (desc) is in info.
Layout readLayout(const lsl::stream_info &info, const std::string &unitOverride) {
    Layout s;
    s.info = info;
    const std::string name = info.name();
    if (info.nominal_srate() == lsl::IRREGULAR_RATE)
        throw Error("stream '" + name + "' has an irregular rate; live scores regularly sampled EEG only");
    const double rate = info.nominal_srate();
    if (rate != std::floor(rate) || rate < 100 || rate > 2048) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", rate);
        throw Error("stream '" + name + "' is sampled at " + text + "/s; live scores whole rates from 100 to 2048/s");
    }
    if (info.channel_format() == lsl::cf_string || info.channel_format() == lsl::cf_undefined)
        throw Error("stream '" + name + "' carries no numbers (its channel format is not numeric)");
    s.rate = static_cast<int>(rate);
    const ChannelDescription d = channelDescription(info);
    s.labels = d.labels;
    s.pick = pickStreamChannels(s.labels, name);
    for (int sig : s.pick.signal) {
        const std::string &unit = unitOverride.empty() ? d.units[sig] : unitOverride;
        const auto factor = microvoltsPer(unit);
        if (!factor)
            throw Error("channel '" + s.labels[sig] + "' of stream '" + name + "' " +
                        (unit.empty() ? "states no unit" : "states its unit as '" + unit + "'") +
                        "; give the unit of the samples with --unit uV, mV or V");
        s.units.push_back(unit);
        s.microvolts.push_back(*factor);
    }
    return s;
}

// The full description of a resolved stream, through a short-lived inlet.
lsl::stream_info fullInfo(const lsl::stream_info &resolved) {
    try {
        lsl::stream_inlet probe(resolved);
        return probe.info(5.0);
    } catch (const std::exception &e) {
        throw Error("stream '" + resolved.name() + "' did not send its description: " + e.what());
    }
}

Source openSource(const lsl::stream_info &resolved, const std::string &unitOverride, int bufferSeconds) {
    Source s;
    // liblsl reconnects by itself to a source with a source_id that comes
    // back, and hands out every sample already received even after the
    // source is gone.  A full buffer drops its oldest samples: it is sized to
    // what the run can receive, and a loss shows as a gap in the time stamps.
    s.inlet = std::make_unique<lsl::stream_inlet>(resolved, bufferSeconds, 0, true);
    try {
        s.layout = readLayout(s.inlet->info(5.0), unitOverride);
    } catch (const lsl::timeout_error &e) {
        throw Error("stream '" + resolved.name() + "' did not send its description: " + e.what());
    }
    try {
        s.clockOffset = s.inlet->time_correction(2.0);
    } catch (const lsl::timeout_error &) {
        s.clockOffset = 0;  // only the status line's lag depends on it
    }
    return s;
}

// How a stream that came back differs from the one that went.
std::string layoutChange(const Layout &was, const Layout &now) {
    if (now.rate != was.rate)
        return "it returned sampled at " + std::to_string(now.rate) + "/s instead of " + std::to_string(was.rate) +
               "/s";
    if (now.pick.position != was.pick.position)
        return "it returned with channels that name other sites (or, of 2 or 4 channels, the same in another order)";
    return "";
}

// A stretch of samples scored by one session, and why it began.
struct Segment {
    long long firstSample = 0, samples = 0;
    double firstTime = std::numeric_limits<double>::quiet_NaN();
    double lastTime = std::numeric_limits<double>::quiet_NaN();
    std::string startedBy;
    std::vector<std::string> labels, units;  // of the scored channels
    int rate = 0;
};

// A step in the time stamps between two scored samples.
struct Gap {
    long long beforeSample = 0;  // the first sample after the gap
    double lastTime = 0, nextTime = 0;
    long long missing = 0;  // samples the step leaves room for (negative: time went back)
};

Segment segmentFor(const Layout &l, long long firstSample, const std::string &why) {
    Segment g;
    g.firstSample = firstSample;
    g.startedBy = why;
    for (std::size_t c = 0; c < l.pick.signal.size(); ++c) g.labels.push_back(l.labels[l.pick.signal[c]]);
    g.units = l.units;
    g.rate = l.rate;
    return g;
}

Json liveFields(const Layout &s, const std::string &query, const std::vector<Segment> &segments,
                const std::vector<Gap> &gaps, const std::string &ending, const LiveOptions &o, long long every) {
    Json j;
    j["source"] = {{"query", query},
                   {"name", s.info.name()},
                   {"source_id", s.info.source_id()},
                   {"host", s.info.hostname()}};
    Json segs = Json::array();
    for (const Segment &g : segments)
        segs.push_back({{"first_sample", g.firstSample},
                        {"samples", g.samples},
                        {"first_timestamp", g.firstTime},
                        {"last_timestamp", g.lastTime},
                        {"started_by", g.startedBy},
                        {"labels", g.labels},
                        {"units", g.units},
                        {"sampling_rate", g.rate}});
    j["segments"] = segs;
    j["segments_note"] =
        "each segment is one library session; after a gap in the source's time stamps the next segment starts "
        "a new session, so its first samples warm up again; time stamps are the source's LSL clock";
    Json gs = Json::array();
    for (const Gap &g : gaps)
        gs.push_back({{"before_sample", g.beforeSample},
                      {"last_timestamp", g.lastTime},
                      {"next_timestamp", g.nextTime},
                      {"missing_samples", g.missing}});
    j["gaps"] = gs;
    j["ending"] = ending;
    j["frames_every"] = every;
    if (!o.toLsl.empty()) j["zscore_stream"] = {{"name", o.toLsl}, {"every", o.lslEvery}};
    return j;
}

// Samples, rate, lag and the share of the latest frame's Z-scores within the
// norm (zreading.h), counted as the summary counts them: over the rows with
// norms, NaN left out.
class StatusLine {
public:
    StatusLine(int rate, std::vector<bool> rowHasNorms)
        : shown_(isatty(STDERR_FILENO) != 0), rate_(rate), rowHasNorms_(std::move(rowHasNorms)) {}
    ~StatusLine() { clear(); }
    void update(long long samples, double lagSeconds, std::span<const float> frame) {
        if (!shown_) return;
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - last_).count();
        if (dt < 0.5) return;
        const double share = withinShare(frame, rowHasNorms_, kColumns);
        char within[16] = "-";
        if (!std::isnan(share)) std::snprintf(within, sizeof within, "%.0f%%", 100.0 * share);
        std::fprintf(stderr, "\r%lld samples  %.0f/s (nominal %d)  lag %.1f ms  |Z|<=%g %s\x1b[K", samples,
                     double(samples - lastSamples_) / dt, rate_, lagSeconds * 1e3, kWithinNormZ, within);
        std::fflush(stderr);
        last_ = now;
        lastSamples_ = samples;
        drawn_ = true;
    }
    void clear() {
        if (drawn_) std::fprintf(stderr, "\r\x1b[K");
        drawn_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool shown_, drawn_ = false;
    int rate_;
    std::vector<bool> rowHasNorms_;
    Clock::time_point last_ = Clock::now();
    long long lastSamples_ = 0;
};

// The query that finds this source again: its source_id when it has one.
std::string againQuery(const Layout &s, const std::string &query) {
    return s.info.source_id().empty() ? query : "source_id='" + s.info.source_id() + "'";
}

// The outlets answering for the source right now (one short look).
std::vector<lsl::stream_info> lookUp(const Layout &s, const std::string &query) {
    std::vector<lsl::stream_info> same;
    for (auto &f : lsl::resolve_stream(againQuery(s, query), 1, 1.0))
        if (f.name() == s.info.name()) same.push_back(f);
    return same;
}

void checkOptions(const LiveOptions &o) {
    if (o.every < 0 || o.lslEvery < 1) throw Error("--every and --lsl-every must be whole numbers of at least 1");
    if (!(o.seconds >= 0 && o.seconds <= kMaxSeconds))
        throw Error("--seconds must be from 0 (run on) to " + seconds(kMaxSeconds));
    if (!(o.resolveTimeout > 0 && o.resolveTimeout <= kMaxWait))
        throw Error("--resolve-timeout must be more than 0 and at most 86400 s (a day)");
    if (!(o.sourceWait >= 0 && o.sourceWait <= kMaxWait))
        throw Error("--source-wait must be from 0 to 86400 s (a day)");
    if (o.toLsl.empty() && o.out.empty() && o.view.empty())
        throw Error("live needs somewhere to put the Z-scores: --to-lsl NAME, --out FILE.npy, --view ADDRESS or more");
#ifndef TALIQOR_WITH_VIEW
    if (!o.view.empty())
        throw Error("this taliqor was built without the live view (it needs cpp-httplib, Debian: libcpp-httplib-dev); "
                    "leave out --view or rebuild");
#endif
    if (!o.unit.empty() && !microvoltsPer(o.unit))
        throw Error("--unit must be a voltage unit (uV, mV or V), not '" + o.unit + "'");
}

}  // namespace

void runLive(const LiveOptions &o) {
    checkOptions(o);
    // Enough room in the inlet for the whole run when its length is known; an
    // hour otherwise.  A loss beyond it shows as a gap.
    const int bufferSeconds = o.seconds > 0 ? static_cast<int>(std::ceil(o.seconds)) + 60 : 3600;
    Source src = openSource(resolveOne(o.query, o.resolveTimeout), o.unit, bufferSeconds);
    const int nch = static_cast<int>(src.layout.pick.signal.size());
    const int rate = src.layout.rate;
    // The session checks the database's norms for this montage, age and eyes
    // state before anything is scored.
    auto session = std::make_unique<Session>(src.layout.pick.position, o.subject.hardware, rate, o.subject.age,
                                             o.subject.eyesOpen, o.subject.norms);
    const FrameLayout layout = session->layout();
    const std::vector<bool> rowNorms = session->coverage().rows();
    Coverage coverage = session->coverage();  // of the latest session, for the sidecar
    const std::string chosenBy = session->normsChosenBy();
    std::fprintf(stderr, "taliqor: scoring %s: %d channels at %d/s\n", describeStream(src.layout.info).c_str(), nch,
                 rate);
    if (!session->coverage().complete())
        std::fprintf(stderr,
                     "taliqor: no norms for %s: those rows hold 0.0, which is not a Z-score; the ZScore stream "
                     "marks each of its channels with desc/channels/channel/norms 1 or 0, the sidecar lists them\n",
                     session->coverage().missingText().c_str());

    std::unique_ptr<lsl::stream_outlet> outlet;
    if (!o.toLsl.empty()) {
        ZScoreSource z{o.toLsl, double(rate) / double(o.lslEvery), o.subject,
                       normsProvenance(session->coverage(), session->normsChosenBy()), src.layout.info.name(),
                       src.layout.info.source_id()};
        outlet = std::make_unique<lsl::stream_outlet>(zscoreInfo(z, layout, src.layout.pick.position, rowNorms), 0,
                                                      kZScoreBufferSeconds);
        std::fprintf(stderr, "taliqor: publishing ZScore stream '%s': %zu channels at %g/s\n", o.toLsl.c_str(),
                     layout.floats(), z.rate);
    }
    // The array's length is known only when the run ends; until then it grows
    // under a temporary name.
    const long long every = o.every > 0 ? o.every : defaultEvery(rate);
    std::unique_ptr<NpyOutput> npy;
    if (!o.out.empty()) {
        npy = std::make_unique<NpyOutput>(o.out, layout.rows());
        const double perMinute = 60.0 * rate / double(every) * layout.floats() * sizeof(float);
        std::fprintf(stderr, "taliqor: writing %s: 1 frame in %lld samples x %d rows x %d float32 = %.1f MB a minute%s\n",
                     o.out.c_str(), every, layout.rows(), kColumns, perMinute / 1e6,
                     every == 1 ? "" : "; --every 1 writes every sample");
    }

#ifdef TALIQOR_WITH_VIEW
    std::unique_ptr<LiveView> view;
    if (!o.view.empty()) {
        ViewInfo vi;
        vi.streamName = src.layout.info.name();
        vi.sourceId = src.layout.info.source_id();
        vi.rate = rate;
        vi.subject = o.subject;
        vi.normsProvenance = normsProvenance(session->coverage(), session->normsChosenBy());
        vi.groupRecordings = groupRecordingsOf(session->coverage());
        vi.positions = src.layout.pick.position;
        vi.layout = layout;
        for (bool has : rowNorms) vi.rowHasNorms.push_back(has ? 1 : 0);
        view = std::make_unique<LiveView>(o.view, std::move(vi));
        std::fprintf(stderr, "taliqor: live view at %s\n", view->url().c_str());
    }
    auto notice = [&](const char *kind, const std::string &text) {
        if (view) view->notice(kind, text);
    };
#else
    auto notice = [](const char *, const std::string &) {};
#endif

    // Samples flow from here on; everything they need is ready.  A source
    // that is not reachable right now is connected by the first pull.
    try {
        src.inlet->open_stream(5.0);
    } catch (const lsl::timeout_error &) {
    }
    const std::size_t maxChunk = static_cast<std::size_t>(std::max(1, rate / 4));
    std::vector<double> values, stamps(maxChunk);
    std::vector<float> sample(nch);
    const long long limit =
        o.seconds > 0 ? std::max<long long>(1, static_cast<long long>(std::ceil(o.seconds * rate - 1e-9))) : -1;
    long long total = 0;
    std::vector<Segment> segments{segmentFor(src.layout, 0, "start")};
    std::vector<Gap> gaps;
    StatusLine status(rate, rowNorms);
    std::span<const float> frame;
    std::string ending;
    bool failed = false;
    double lastStamp = std::numeric_limits<double>::quiet_NaN();

    auto say = [&](const char *kind, const std::string &text) {
        status.clear();
        std::fprintf(stderr, "taliqor: %s\n", text.c_str());
        notice(kind, text);
    };
    // The source present or not, on stderr and on the page.
    auto sourceGone = [&] {
        say("gone", "stream '" + src.layout.info.name() + "' is gone after " + std::to_string(total) +
                        " samples; waiting up to " + seconds(o.sourceWait) + " for it to return");
#ifdef TALIQOR_WITH_VIEW
        if (view) view->setSourcePresent(false);
#endif
    };
    auto sourceBack = [&](const std::string &text) {
        say("back", "stream '" + src.layout.info.name() + "' " + text);
#ifdef TALIQOR_WITH_VIEW
        if (view) view->setSourcePresent(true);
#endif
    };
    // A new session for what follows a gap or a changed map.
    auto newSegment = [&](const std::string &why) {
        session.reset();  // the library's slot is given back before the new session takes one
        session = std::make_unique<Session>(src.layout.pick.position, o.subject.hardware, rate, o.subject.age,
                                            o.subject.eyesOpen, o.subject.norms);
        coverage = session->coverage();
        if (segments.back().samples > 0)
            segments.push_back(segmentFor(src.layout, total, why));
        else
            segments.back() = segmentFor(src.layout, segments.back().firstSample, segments.back().startedBy);
    };
    // A new outlet for the source (its sender restarted): its description
    // is read again.  Returns the reason to end the run when it cannot be
    // scored like the old one.  Found during a silence, it gets an inlet of
    // its own (liblsl's reconnection cannot be relied on to follow it);
    // found after a gap, its samples already flow through the current inlet.
    auto recheck = [&](const lsl::stream_info &found, bool ownInlet) -> std::string {
        Layout now = readLayout(fullInfo(found), o.unit);
        if (const std::string change = layoutChange(src.layout, now); !change.empty()) return change;
        if (ownInlet) {
            Source again = openSource(found, o.unit, bufferSeconds);
            try {
                again.inlet->open_stream(5.0);
            } catch (const lsl::timeout_error &) {
            }
            src = std::move(again);
        } else {
            src.layout = std::move(now);
        }
        return "";
    };

    constexpr double kNever = -1;
    double quietSince = lsl::local_clock(), nextLook = kNever, goneSince = kNever;
    bool started = false, toldWaiting = false, toldQuiet = false;
    try {
        while (!wasInterrupted() && total != limit) {
            const int streamChannels = src.layout.info.channel_count();
            values.resize(maxChunk * static_cast<std::size_t>(streamChannels));
            std::size_t got = 0;
            try {
                // One sample with a short wait, then whatever else has arrived.
                double ts = 0.0;
                if (src.inlet)
                    ts = src.inlet->pull_sample(values.data(), streamChannels, 0.2);
                else
                    sleepUnlessInterrupted(0.2);
                if (ts == 0.0) {
                    const double now = lsl::local_clock();
                    if (!started && !toldWaiting && now - quietSince > kQuietCheck) {
                        say("wait", "stream '" + src.layout.info.name() +
                                        "' has sent nothing yet; waiting for its first sample");
                        toldWaiting = true;
                    }
                    if (!started || now - quietSince < kQuietCheck || now < nextLook) continue;
                    nextLook = now + 1.0;
                    const auto found = lookUp(src.layout, o.query);
                    if (found.empty()) {
                        if (goneSince == kNever) {
                            goneSince = now;
                            // Everything it sent has been read (the inlet is
                            // empty): the inlet goes, so that what a returning
                            // source sends reaches exactly one inlet, opened
                            // for it below.
                            src.inlet.reset();
                            sourceGone();
                        } else if (now - goneSince > o.sourceWait) {
                            ending = "the source did not return";
                            break;
                        }
                        continue;
                    }
                    // A new outlet answers for the source (its sender
                    // restarted): it is read through an inlet of its own
                    // once its layout is known to be scorable as before.
                    const bool newOutlet = found[0].uid() != src.layout.info.uid();
                    if (newOutlet || !src.inlet) {
                        if (const std::string why = recheck(found[0], true); !why.empty()) {
                            ending = "stream '" + src.layout.info.name() + "' changed: " + why;
                            failed = true;
                            break;
                        }
                    }
                    if (goneSince != kNever || newOutlet) {
                        goneSince = kNever;
                        sourceBack("is back after " + seconds(now - quietSince) + " without samples" +
                                   (newOutlet ? " (a new outlet with the same name and source_id)" : ""));
                    } else if (!toldQuiet) {
                        toldQuiet = true;
                        say("quiet", "stream '" + src.layout.info.name() + "' has sent nothing for " +
                                         seconds(now - quietSince) + " but is still there; waiting");
                    }
                    continue;
                }
                stamps[0] = ts;
                got = 1 + src.inlet->pull_chunk_multiplexed(values.data() + streamChannels, stamps.data() + 1,
                                                             (maxChunk - 1) * streamChannels, maxChunk - 1, 0.0) /
                              streamChannels;
            } catch (const lsl::lost_error &) {
                // Only a source without a source_id gets here: liblsl recovers
                // the others itself.  What it sends after it returns follows
                // a gap in the time stamps.
                if (goneSince == kNever) sourceGone();
                const auto until = lsl::local_clock() + o.sourceWait;
                std::optional<lsl::stream_info> back;
                while (!back && !wasInterrupted() && lsl::local_clock() < until)
                    if (auto found = lookUp(src.layout, o.query); !found.empty()) back = found[0];
                if (!back) {
                    ending = wasInterrupted() ? "interrupted" : "the source did not return";
                    break;
                }
                Source again = openSource(*back, o.unit, bufferSeconds);
                if (const std::string why = layoutChange(src.layout, again.layout); !why.empty()) {
                    ending = "stream '" + src.layout.info.name() + "' changed: " + why;
                    failed = true;
                    break;
                }
                try {
                    again.inlet->open_stream(5.0);
                } catch (const lsl::timeout_error &) {
                }
                src = std::move(again);
                goneSince = kNever;
#ifdef TALIQOR_WITH_VIEW
                if (view) view->setSourcePresent(true);
#endif
                continue;
            }
            started = true;
            toldQuiet = false;
            quietSince = lsl::local_clock();
            if (goneSince != kNever) {
                goneSince = kNever;
                sourceBack("is back: its samples arrive again");
            }
            if (limit > 0) got = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(got), limit - total));
            for (std::size_t k = 0; k < got; ++k, ++total) {
                const double ts = stamps[k];
                const double step = ts - lastStamp;
                if (std::isfinite(step) && std::fabs(step - 1.0 / rate) > kGapTolerance) {
                    const long long missing = std::llround(step * rate) - 1;
                    gaps.push_back({total, lastStamp, ts, missing});
                    // The outlet after the gap may be a new one, with another layout.
                    std::string why;
                    if (!src.layout.info.source_id().empty()) {
                        const auto found = lookUp(src.layout, o.query);
                        if (!found.empty() && found[0].uid() != src.layout.info.uid() &&
                            found[0].channel_count() == src.layout.info.channel_count() &&
                            found[0].channel_format() == src.layout.info.channel_format()) {
                            why = recheck(found[0], false);
                            if (why.empty())
                                say("back", "stream '" + src.layout.info.name() +
                                                "' is back (a new outlet with the same name and source_id)");
                        }
                    }
                    char text[160];
                    std::snprintf(text, sizeof text, "a gap of %.3f s (%lld samples) in the time stamps of stream '",
                                  step, missing);
                    say("gap", text + src.layout.info.name() + "' before sample " + std::to_string(total) +
                                   (why.empty() ? "; a new session starts there" : ""));
                    if (!why.empty()) {
                        ending = "stream '" + src.layout.info.name() + "' changed: " + why;
                        failed = true;
                        break;
                    }
                    newSegment("gap");
                }
                const Layout &l = src.layout;
                const double *v = values.data() + k * static_cast<std::size_t>(l.info.channel_count());
                for (int c = 0; c < nch; ++c) sample[c] = static_cast<float>(v[l.pick.signal[c]] * l.microvolts[c]);
                frame = session->compute(sample);
                if (outlet && total % o.lslEvery == 0) outlet->push_sample(frame.data(), ts);
                if (npy && total % every == 0) npy->append(frame);
#ifdef TALIQOR_WITH_VIEW
                if (view) view->push(frame, ts, lsl::local_clock() - (ts + src.clockOffset));
#endif
                Segment &seg = segments.back();
                if (seg.samples++ == 0) seg.firstTime = ts;
                seg.lastTime = ts;
                if (std::isfinite(ts)) lastStamp = ts;
            }
            if (failed) break;
            status.update(total, lsl::local_clock() - (stamps[got - 1] + src.clockOffset), frame);
        }
    } catch (const std::exception &e) {
        // Whatever stops the scoring (a non-finite sample, a source that
        // returns unscorable, a database that no longer covers the subject),
        // what was scored so far is kept.
        ending = e.what();
        failed = true;
    }
    if (ending.empty()) ending = total == limit ? "--seconds reached" : "interrupted";
    status.clear();
    // A run that could not go on says why last, as every failure does.
    if (failed)
        std::fprintf(stderr, "taliqor: the run stopped after %lld samples (%.1f s); what was scored is kept\n",
                     total, double(total) / rate);
    else
        std::fprintf(stderr, "taliqor: %s after %lld samples (%.1f s)\n", ending.c_str(), total,
                     double(total) / rate);
    notice("end", ending);

    // Readers of the ZScore stream get time to take its last samples.
    if (outlet && outlet->have_consumers()) sleepUnlessInterrupted(kDrainSeconds);

    if (npy) {
        RunInfo run;
        run.recording = src.layout.info.name();
        for (const std::string &label : segments.front().labels) run.recordingLabels.push_back(label);
        run.positions = src.layout.pick.position;
        run.rate = rate;
        run.age = o.subject.age;
        run.eyesOpen = o.subject.eyesOpen;
        run.hardware = o.subject.hardware;
        run.every = every;
        run.samples = total;
        run.frames = npy->written();
        run.norms = coverage;
        run.normsChosenBy = chosenBy;
        run.allowMissingNorms = o.subject.norms.allowMissingNorms;
        run.allowNonfinite = o.subject.norms.allowNonfinite;
        run.command = "live";
        Json sidecar = sidecarObject(run, layout, std::filesystem::path(o.out).filename().string());
        const Json fields = liveFields(src.layout, o.query, segments, gaps, ending, o, every);
        for (const auto &[key, value] : fields.items()) sidecar[key] = value;
        npy->commit(dumpJson(sidecar));
        std::printf("Wrote %s (%lld frames x %d rows x %d) and %s\n", o.out.c_str(), run.frames, layout.rows(),
                    kColumns, npy->sidecar().c_str());
    }
    if (failed) throw Error(ending);
}

}  // namespace tq::cli
