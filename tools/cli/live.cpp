// taliqor live: an LSL EEG stream in (lslSource.h); Z-scores out as an LSL
// ZScore stream, an NPY file, the live view, or more.  Each published Z
// sample carries the time stamp of its EEG sample.  However the run ends,
// what was scored is committed with the reason.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include "artifactsStage.h"
#include "commands.h"
#include "error.h"
#include "interrupt.h"
#include "labels.h"
#include "lslSource.h"
#include "lslio.h"
#include "npySink.h"
#include "output.h"
#include "pipeline.h"
#include "session.h"
#include "zreading.h"
#ifdef TALIQOR_WITH_VIEW
#include "viewSink.h"
#endif

namespace tq::cli {
namespace {

// At most about four months of a stream.
constexpr double kMaxSeconds = 1e7;
// Readers of the ZScore stream get this long to take the last samples.
constexpr double kDrainSeconds = 2.0;
// The ZScore outlet keeps this much for a reader that falls behind.
constexpr int kZScoreBufferSeconds = 10;

Json liveFields(const StreamLayout &s, const std::string &query, const std::vector<Segment> &segments,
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

void checkOptions(const LiveOptions &o) {
    if (o.every < 0 || o.lslEvery < 1) throw Error("--every and --lsl-every must be whole numbers of at least 1");
    if (!(o.stream.seconds >= 0 && o.stream.seconds <= kMaxSeconds))
        throw Error("--seconds must be from 0 (run on) to " + seconds(kMaxSeconds));
    if (!(o.checkSeconds >= 0 && o.checkSeconds <= 60))
        throw Error("--check-seconds must be from 0 (no check) to 60");
    if (o.toLsl.empty() && o.out.empty() && o.view.empty())
        throw Error("live needs somewhere to put the Z-scores: --to-lsl NAME, --out FILE.npy, --view ADDRESS or more");
#ifndef TALIQOR_WITH_VIEW
    if (!o.view.empty())
        throw Error("this taliqor was built without the live view (it needs cpp-httplib, Debian: libcpp-httplib-dev); "
                    "leave out --view or rebuild");
#endif
    if (!o.stream.unit.empty() && !microvoltsPer(o.stream.unit))
        throw Error("--unit must be a voltage unit (uV, mV or V), not '" + o.stream.unit + "'");
}

// Standard error: what is scored, the status line, what the source does and
// how the run ended; each notice goes on to the page too.
class Reporter : public Sink {
public:
    Reporter(const LiveSource &source, std::function<void(const Event &)> page)
        : source_(source), page_(std::move(page)) {}
    void begin(const FrameLayout &, const RunInfo &run) override {
        std::fprintf(stderr, "taliqor: scoring %s: %zu channels at %d/s\n",
                     describeStream(source_.layout().info).c_str(), run.positions.size(), run.rate);
        if (!run.norms.complete())
            std::fprintf(stderr,
                         "taliqor: no norms for %s: those rows hold 0.0, which is not a Z-score; the ZScore stream "
                         "marks each of its channels with desc/channels/channel/norms 1 or 0, the sidecar lists them\n",
                         run.norms.missingText().c_str());
        status_.emplace(run.rate, run.norms.rows());
        rate_ = run.rate;
    }
    void frame(const FrameAt &at, std::span<const float> frame) override {
        status_->update(at.sample + 1, at.lag, frame);
    }
    void notice(const Event &e) override {
        if (!e.text.empty() && e.what != "signal-check") {  // the check has printed its own table and verdict
            status_->clear();
            std::fprintf(stderr, "taliqor: %s\n", e.text.c_str());
        }
        if (page_) page_(e);
    }
    void end(const Ending &e) override {
        status_->clear();
        const long long total = e.run.samples;
        // A run that could not go on says why last, as every failure does.
        if (e.failed)
            std::fprintf(stderr, "taliqor: the run stopped after %lld samples (%.1f s); what was scored is kept\n",
                         total, double(total) / rate_);
        else
            std::fprintf(stderr, "taliqor: %s after %lld samples (%.1f s)\n", e.text.c_str(), total,
                         double(total) / rate_);
        if (page_) {
            Event end;
            end.kind = Event::Kind::Notice;
            end.what = "end";
            end.text = e.text;
            page_(end);
        }
    }

private:
    const LiveSource &source_;
    std::function<void(const Event &)> page_;
    std::optional<StatusLine> status_;
    int rate_ = 1;
};

// The ZScore stream: every N-th frame, with its EEG sample's time stamp.
class OutletSink : public Sink {
public:
    OutletSink(const LiveOptions &o, const LiveSource &source) : o_(o), source_(source) {}
    void begin(const FrameLayout &layout, const RunInfo &run) override {
        const StreamLayout &l = source_.layout();
        ZScoreSource z{o_.toLsl, double(run.rate) / double(o_.lslEvery), o_.subject,
                       normsProvenance(run.norms, run.normsChosenBy), l.info.name(), l.info.source_id()};
        outlet_ = std::make_unique<lsl::stream_outlet>(zscoreInfo(z, layout, l.pick.position, run.norms.rows()), 0,
                                                       kZScoreBufferSeconds);
        values_.assign(layout.floats() + 1, 0.0f);
        std::fprintf(stderr, "taliqor: publishing ZScore stream '%s': %zu Z-score channels and 'artifact' at %g/s\n",
                     o_.toLsl.c_str(), layout.floats(), z.rate);
    }
    void frame(const FrameAt &at, std::span<const float> frame) override {
        if (at.sample % o_.lslEvery != 0) return;
        std::copy(frame.begin(), frame.end(), values_.begin());
        values_.back() = zscoreArtifactValue(at.flags);
        outlet_->push_sample(values_.data(), at.time);
    }
    // Readers of the ZScore stream get time to take its last samples.
    void end(const Ending &) override {
        if (outlet_ && outlet_->have_consumers()) sleepUnlessInterrupted(kDrainSeconds);
    }

private:
    const LiveOptions &o_;
    const LiveSource &source_;
    std::unique_ptr<lsl::stream_outlet> outlet_;
    std::vector<float> values_;  // the frame, then the artifact channel
};

// The array's length is known only when the run ends; until then it grows
// under a temporary name.  Whatever ends the run, what was scored is kept,
// with the segments, gaps and ending in the sidecar.
class LiveNpySink : public NpySink {
public:
    LiveNpySink(const LiveOptions &o, const LiveSource &source, long long every, ArtifactStage &artifacts)
        : NpySink(o.out, every, {}, true,
                  [&o, &source, every, &artifacts](Json &sidecar, const Ending &e) {
                      const Json fields = liveFields(source.layout(), o.stream.query, source.segments(), source.gaps(),
                                                     e.text, o, every);
                      for (const auto &[key, value] : fields.items()) sidecar[key] = value;
                      sidecar["artifacts"] = artifacts.json(e.run, false);
                  }),
          out_(o.out), every_(every) {}
    void begin(const FrameLayout &layout, const RunInfo &run) override {
        NpySink::begin(layout, run);
        const double perMinute = 60.0 * run.rate / double(every_) * layout.floats() * sizeof(float);
        std::fprintf(stderr,
                     "taliqor: writing %s: 1 frame in %lld samples x %d rows x %d float32 = %.1f MB a minute%s\n",
                     out_.c_str(), every_, layout.rows(), kColumns, perMinute / 1e6,
                     every_ == 1 ? "" : "; --every 1 writes every sample");
    }

private:
    std::string out_;
    long long every_;
};

}  // namespace

void runLive(const LiveOptions &o) {
    checkOptions(o);
    LiveSource source(o.stream);
    const long long every = o.every > 0 ? o.every : defaultEvery(source.info().rate);
    // The session checks the database's norms for this montage, age and eyes
    // state before anything is scored.
    LibrarySessions sessions(o.subject, "live");
    std::vector<Sink *> sinks;
    std::function<void(const Event &)> page;
#ifdef TALIQOR_WITH_VIEW
    std::optional<ViewSink> view;
    if (!o.view.empty()) {
        view.emplace(o.view, source.layout().info.name(), source.layout().info.source_id(), o.subject);
        page = [&view](const Event &e) { view->tell(e); };
    }
#endif
    // The first seconds are judged per channel before the first frame; the
    // detector then flags every sample for the ZScore stream and the sidecar.
    const ArtifactSettings rules = artifactSettings(o.artifactLimitUv);
    CheckedSource checked(source, rules, o.checkSeconds);
    ArtifactStage artifacts(source.info(), rules);
    Reporter reporter(source, page);
    sinks.push_back(&reporter);
    std::optional<OutletSink> outlet;
    if (!o.toLsl.empty()) sinks.push_back(&outlet.emplace(o, source));
    std::optional<LiveNpySink> npy;
    if (!o.out.empty()) sinks.push_back(&npy.emplace(o, source, every, artifacts));
#ifdef TALIQOR_WITH_VIEW
    if (view) sinks.push_back(&*view);
#endif
    const Ending ending = runPipeline(checked, sessions, sinks, &artifacts);
    if (npy)
        std::printf("Wrote %s (%lld frames x %d rows x %d) and %s\n", o.out.c_str(), npy->written(),
                    FrameLayout::of(static_cast<int>(ending.run.positions.size())).rows(), kColumns,
                    npy->sidecar().c_str());
    if (ending.failed) throw Error(ending.text);
}

}  // namespace tq::cli
