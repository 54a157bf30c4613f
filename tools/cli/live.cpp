// taliqor live: an LSL EEG stream in; Z-scores out as an LSL ZScore stream,
// an NPY file, or both.  Every sample the inlet delivers is scored, in order;
// each published Z sample carries the time stamp of its EEG sample.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <cstring>

#include <unistd.h>

#include "commands.h"
#include "error.h"
#include "labels.h"
#include "lslio.h"
#include "output.h"
#include "session.h"
#ifdef TALIQOR_WITH_VIEW
#include "view.h"
#endif

namespace tq::cli {
namespace {

std::string seconds(double s) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3g s", s);
    return t;
}

// One opened source: its inlet, which of its channels are scored, in what
// order, and each one's factor to microvolts.
struct Source {
    lsl::stream_info info;  // with its description
    std::unique_ptr<lsl::stream_inlet> inlet;
    std::vector<std::string> labels;  // of every stream channel
    ChannelPick pick;
    std::vector<double> microvolts;  // per scored channel
    int rate = 0;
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
    if (sites.size() == kSites) return pickChannels(labels, {});
    if (sites.size() == 2 || sites.size() == 4) return pickChannels(labels, mapped);
    std::string list;
    for (const std::string &l : labels) list += (list.empty() ? "'" : ", '") + l + "'";
    throw Error("the channel labels of stream '" + stream + "' (" + list + ") name " + std::to_string(sites.size()) +
                " of the 19 10-20 sites; live scores 2, 4 or all 19 (label the channels Fp1, T7, EEG O1-REF ... " +
                "in the stream's desc/channels/channel/label)");
}

Source openSource(const lsl::stream_info &resolved, const std::string &unitOverride) {
    Source s;
    const std::string name = resolved.name();
    if (resolved.nominal_srate() == lsl::IRREGULAR_RATE)
        throw Error("stream '" + name + "' has an irregular rate; live scores regularly sampled EEG only");
    const double rate = resolved.nominal_srate();
    if (rate != std::floor(rate) || rate < 100 || rate > 2048) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", rate);
        throw Error("stream '" + name + "' is sampled at " + text + "/s; live scores whole rates from 100 to 2048/s");
    }
    if (resolved.channel_format() == lsl::cf_string || resolved.channel_format() == lsl::cf_undefined)
        throw Error("stream '" + name + "' carries no numbers (its channel format is not numeric)");
    s.rate = static_cast<int>(rate);

    // The sender's chunking and a buffer of 360 s (a full buffer drops its
    // oldest samples, so it must outlast any stall of this loop).  liblsl
    // reconnects by itself to a source with a source_id that comes back, and
    // hands out every sample already received even after the source is
    // gone; the loop below notices a source that has gone quiet.
    s.inlet = std::make_unique<lsl::stream_inlet>(resolved, 360, 0, true);
    try {
        s.info = s.inlet->info(5.0);
    } catch (const std::exception &e) {
        throw Error("stream '" + name + "' did not send its description: " + e.what());
    }
    const ChannelDescription d = channelDescription(s.info);
    s.labels = d.labels;
    s.pick = pickStreamChannels(s.labels, name);
    for (int sig : s.pick.signal) {
        const std::string &unit = unitOverride.empty() ? d.units[sig] : unitOverride;
        const auto factor = microvoltsPer(unit);
        if (!factor)
            throw Error("channel '" + s.labels[sig] + "' of stream '" + name + "' " +
                        (unit.empty() ? "states no unit" : "states its unit as '" + unit + "'") +
                        "; give the unit of the samples with --unit uV, mV or V");
        s.microvolts.push_back(*factor);
    }
    try {
        s.clockOffset = s.inlet->time_correction(2.0);
    } catch (const lsl::timeout_error &) {
        s.clockOffset = 0;  // only the status line's lag depends on it
    }
    return s;
}

// A stretch of samples from one session: the stream's time stamps of its
// first and last sample, for the sidecar.
struct Segment {
    long long firstSample = 0, samples = 0;
    double firstTime = 0, lastTime = 0;
};

std::string liveFields(const Source &s, const std::string &query, const std::vector<Segment> &segments) {
    std::ostringstream j;
    j.precision(17);
    auto q = [](const std::string &t) {
        std::string o = "\"";
        for (char c : t) {
            if (c == '"' || c == '\\') o += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) o += c;
        }
        return o + "\"";
    };
    j << "  \"source\": {\"query\": " << q(query) << ", \"name\": " << q(s.info.name())
      << ", \"source_id\": " << q(s.info.source_id()) << ", \"host\": " << q(s.info.hostname()) << "},\n";
    j << "  \"segments\": [";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment &g = segments[i];
        j << (i ? ",\n    " : "\n    ") << "{\"first_sample\": " << g.firstSample << ", \"samples\": " << g.samples
          << ", \"first_timestamp\": " << g.firstTime << ", \"last_timestamp\": " << g.lastTime << "}";
    }
    j << "\n  ],\n  \"segments_note\": \"each segment is one library session; after a gap in the source the "
         "next segment starts a new session, so its first samples warm up again; time stamps are the "
         "source's LSL clock\",\n";
    return j.str();
}

// The sidecar of score with the live run's own fields added before its end.
std::string liveSidecar(const RunInfo &run, const FrameLayout &layout, const std::string &out, const std::string &extra) {
    std::string json = sidecarJson(run, layout, std::filesystem::path(out).filename().string());
    const auto open = json.find('{');
    json.insert(open + 2, extra);
    return json;
}

class StatusLine {
public:
    explicit StatusLine(int rate) : shown_(isatty(STDERR_FILENO) != 0), rate_(rate) {}
    ~StatusLine() { clear(); }
    void update(long long samples, double lagSeconds, std::span<const float> frame) {
        if (!shown_) return;
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - last_).count();
        if (dt < 0.5) return;
        int within = 0, finite = 0;
        for (float z : frame)
            if (std::isfinite(z)) {
                ++finite;
                within += std::fabs(z) <= 2.0f;
            }
        std::fprintf(stderr, "\r%lld samples  %.0f/s (nominal %d)  lag %.1f ms  |Z|<=2 %.0f%%\x1b[K", samples,
                     double(samples - lastSamples_) / dt, rate_, lagSeconds * 1e3,
                     finite ? 100.0 * within / finite : 0.0);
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
    Clock::time_point last_ = Clock::now();
    long long lastSamples_ = 0;
};

// Waits up to wait seconds for the lost source to answer again; empty when it
// does not (or the run is interrupted).
std::optional<lsl::stream_info> awaitReturn(const Source &lost, const std::string &query, double wait) {
    const std::string again =
        lost.info.source_id().empty() ? query : "source_id='" + lost.info.source_id() + "'";
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    while (!wasInterrupted() && std::chrono::steady_clock::now() < until) {
        const auto found = lsl::resolve_stream(again, 1, 0.5);
        for (const auto &f : found)
            if (f.name() == lost.info.name() && f.channel_count() == lost.info.channel_count() &&
                f.nominal_srate() == lost.info.nominal_srate())
                return f;
    }
    return std::nullopt;
}

}  // namespace

void runLive(const LiveOptions &o) {
    if (o.every < 1) throw Error("--every must be a whole number of at least 1");
    if (o.seconds < 0 || o.sourceWait < 0 || o.resolveTimeout <= 0)
        throw Error("--seconds and --source-wait must be 0 or more, --resolve-timeout more than 0");
    if (o.toLsl.empty() && o.out.empty() && o.view.empty())
        throw Error("live needs somewhere to put the Z-scores: --to-lsl NAME, --out FILE.npy, --view ADDRESS or more");
#ifndef TALIQOR_WITH_VIEW
    if (!o.view.empty())
        throw Error("this taliqor was built without the live view (it needs cpp-httplib, Debian: libcpp-httplib-dev); "
                    "leave out --view or rebuild");
#endif
    if (!o.unit.empty() && !microvoltsPer(o.unit)) throw Error("--unit must be a voltage unit (uV, mV or V), not '" + o.unit + "'");

    Source src = openSource(resolveOne(o.query, o.resolveTimeout), o.unit);
    const int nch = static_cast<int>(src.pick.signal.size());
    // The session checks the database's norms for this montage, age and eyes
    // state before anything is scored.
    auto session = std::make_unique<Session>(src.pick.position, o.subject.hardware, src.rate, o.subject.age,
                                             o.subject.eyesOpen, o.subject.norms);
    const FrameLayout layout = session->layout();
    std::fprintf(stderr, "taliqor: scoring %s: %d channels at %d/s\n", describeStream(src.info).c_str(), nch, src.rate);

    std::unique_ptr<lsl::stream_outlet> outlet;
    if (!o.toLsl.empty()) {
        ZScoreSource z{o.toLsl, double(src.rate) / double(o.every), o.subject,
                       normsProvenance(session->coverage(), session->normsChosenBy()), src.info.name(),
                       src.info.source_id()};
        // A short buffer: a feedback reader has no use for Z-scores seconds old.
        outlet = std::make_unique<lsl::stream_outlet>(zscoreInfo(z, layout, src.pick.position), 0, 2);
        std::fprintf(stderr, "taliqor: publishing ZScore stream '%s': %zu channels at %g/s\n", o.toLsl.c_str(),
                     layout.floats(), z.rate);
    }
    // The array's length is known only when the run ends; until then it grows
    // under a temporary name.
    std::unique_ptr<NpyOutput> npy;
    if (!o.out.empty()) npy = std::make_unique<NpyOutput>(o.out, layout.rows());

#ifdef TALIQOR_WITH_VIEW
    std::unique_ptr<LiveView> view;
    if (!o.view.empty()) {
        ViewInfo vi;
        vi.streamName = src.info.name();
        vi.sourceId = src.info.source_id();
        vi.rate = src.rate;
        vi.subject = o.subject;
        vi.normsProvenance = normsProvenance(session->coverage(), session->normsChosenBy());
        vi.positions = src.pick.position;
        vi.layout = layout;
        for (bool has : session->coverage().rows()) vi.rowHasNorms.push_back(has ? 1 : 0);
        view = std::make_unique<LiveView>(o.view, std::move(vi));
        std::fprintf(stderr, "taliqor: live view at %s\n", view->url().c_str());
    }
#endif

    // Samples flow from here on; everything they need is ready.  A source
    // that is not reachable right now is connected by the first pull.
    try {
        src.inlet->open_stream(5.0);
    } catch (const lsl::timeout_error &) {
    }
    const int streamChannels = src.info.channel_count();
    const std::size_t maxChunk = static_cast<std::size_t>(std::max(1, src.rate / 4));
    std::vector<double> values(maxChunk * streamChannels), stamps(maxChunk);
    std::vector<float> sample(nch);
    const long long limit = o.seconds > 0 ? std::llround(o.seconds * src.rate) : -1;
    long long total = 0;
    std::vector<Segment> segments(1);
    StatusLine status(src.rate);
    std::span<const float> frame;
    std::string ending = "interrupted";

    // A source that stops sending counts as gone once it has been silent for
    // kSilence; live then waits sourceWait more for it to send again.
    constexpr double kSilence = 1.0;
    double lastArrival = lsl::local_clock();
    bool silent = false, started = false, toldWaiting = false;
    auto sourceGone = [&] {
        status.clear();
#ifdef TALIQOR_WITH_VIEW
        if (view) view->setSourcePresent(false);
#endif
        std::fprintf(stderr, "taliqor: stream '%s' is gone after %lld samples; waiting up to %s for it to return\n",
                     src.info.name().c_str(), total, seconds(o.sourceWait).c_str());
    };
    // After a gap the library's filters would join two unrelated stretches
    // of signal: a new session starts, and a new segment in the sidecar.
    auto sourceBack = [&] {
        session.reset();  // the library's slot is given back before the new session takes one
        session = std::make_unique<Session>(src.pick.position, o.subject.hardware, src.rate, o.subject.age,
                                            o.subject.eyesOpen, o.subject.norms);
        if (segments.back().samples > 0) segments.push_back({total, 0, 0, 0});
#ifdef TALIQOR_WITH_VIEW
        if (view) view->setSourcePresent(true);
#endif
        std::fprintf(stderr, "taliqor: stream '%s' is back; a new session starts at sample %lld\n",
                     src.info.name().c_str(), total);
    };

    while (!wasInterrupted() && total != limit) {
        std::size_t got = 0;
        try {
            // One sample with a short wait, then whatever else has arrived.
            const double ts = src.inlet->pull_sample(values.data(), streamChannels, 0.2);
            if (ts == 0.0) {
                const double quiet = lsl::local_clock() - lastArrival;
                if (!started && !toldWaiting && quiet > kSilence) {
                    std::fprintf(stderr, "taliqor: stream '%s' has sent nothing yet; waiting for its first sample\n",
                                 src.info.name().c_str());
                    toldWaiting = true;
                }
                if (started && !silent && quiet > kSilence) {
                    silent = true;
                    sourceGone();
                }
                if (silent && quiet > kSilence + o.sourceWait) {
                    ending = "the source did not return";
                    break;
                }
                continue;
            }
            stamps[0] = ts;
            got = 1 + src.inlet->pull_chunk_multiplexed(values.data() + streamChannels, stamps.data() + 1,
                                                         (maxChunk - 1) * streamChannels, maxChunk - 1, 0.0) /
                          streamChannels;
            lastArrival = lsl::local_clock();
            started = true;
            if (silent) {
                silent = false;
                sourceBack();
            }
        } catch (const lsl::lost_error &) {
            // Only a source without a source_id gets here: liblsl recovers the
            // others itself.  Samples still queued in the inlet are lost with it.
            if (!silent) sourceGone();
            silent = false;
            const auto back = awaitReturn(src, o.query, o.sourceWait);
            if (!back) {
                ending = "the source did not return";
                break;
            }
            Source again = openSource(*back, o.unit);
            if (again.labels != src.labels || again.rate != src.rate) {
                ending = "the source returned with other channels or another rate";
                break;
            }
            try {
                again.inlet->open_stream(5.0);
            } catch (const lsl::timeout_error &) {
            }
            src = std::move(again);
            sourceBack();
            lastArrival = lsl::local_clock();
            continue;
        }
        if (limit > 0) got = static_cast<std::size_t>(std::min<long long>(got, limit - total));
        for (std::size_t k = 0; k < got; ++k, ++total) {
            const double *v = values.data() + k * streamChannels;
            for (int c = 0; c < nch; ++c) sample[c] = static_cast<float>(v[src.pick.signal[c]] * src.microvolts[c]);
            frame = session->compute(sample);
            if (total % o.every == 0) {
                if (outlet) outlet->push_sample(frame.data(), stamps[k]);
                if (npy) npy->append(frame);
            }
#ifdef TALIQOR_WITH_VIEW
            if (view) view->push(frame, stamps[k], lsl::local_clock() - (stamps[k] + src.clockOffset));
#endif
            Segment &seg = segments.back();
            if (seg.samples++ == 0) seg.firstTime = stamps[k];
            seg.lastTime = stamps[k];
        }
        status.update(total, lsl::local_clock() - (stamps[got - 1] + src.clockOffset), frame);
        if (total == limit) ending = "--seconds reached";
    }
    status.clear();
    std::fprintf(stderr, "taliqor: %s after %lld samples (%.1f s)\n", ending.c_str(), total, double(total) / src.rate);

    if (npy) {
        RunInfo run;
        run.recording = src.info.name();
        for (int sig : src.pick.signal) run.recordingLabels.push_back(src.labels[sig]);
        run.positions = src.pick.position;
        run.rate = src.rate;
        run.age = o.subject.age;
        run.eyesOpen = o.subject.eyesOpen;
        run.hardware = o.subject.hardware;
        run.every = o.every;
        run.samples = total;
        run.frames = npy->written();
        run.norms = session->coverage();
        run.normsChosenBy = session->normsChosenBy();
        run.allowMissingNorms = o.subject.norms.allowMissingNorms;
        run.allowNonfinite = o.subject.norms.allowNonfinite;
        run.command = "live";
        npy->commit(liveSidecar(run, layout, o.out, liveFields(src, o.query, segments)));
        std::printf("Wrote %s (%lld frames x %d rows x %d) and %s\n", o.out.c_str(), run.frames, layout.rows(),
                    kColumns, npy->sidecar().c_str());
    }
}

}  // namespace tq::cli
