#include "lslSource.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>

#include "error.h"
#include "interrupt.h"
#include "lslio.h"

namespace tq::cli {

std::string seconds(double s) {
    char t[32];
    std::snprintf(t, sizeof t, "%.3g s", s);
    return t;
}

namespace {

// Waits the options may ask for: at most a day.
constexpr double kMaxWait = 86400;
// Time stamps more than this beyond one sample period apart mark a gap.
constexpr double kGapTolerance = 0.1;
// A source silent this long is looked up on the network: still there, gone
// or replaced by a new outlet.
constexpr double kQuietCheck = 1.0;

// One opened stream: its layout and the inlet that reads it.
struct LslSource {
    StreamLayout layout;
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
StreamLayout readLayout(const lsl::stream_info &info, const std::string &unitOverride) {
    StreamLayout s;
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

LslSource openSource(const lsl::stream_info &resolved, const std::string &unitOverride, int bufferSeconds) {
    LslSource s;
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
std::string layoutChange(const StreamLayout &was, const StreamLayout &now) {
    if (now.rate != was.rate)
        return "it returned sampled at " + std::to_string(now.rate) + "/s instead of " + std::to_string(was.rate) +
               "/s";
    if (now.pick.position != was.pick.position)
        return "it returned with channels that name other sites (or, of 2 or 4 channels, the same in another order)";
    return "";
}

Segment segmentFor(const StreamLayout &l, long long firstSample, const std::string &why) {
    Segment g;
    g.firstSample = firstSample;
    g.startedBy = why;
    for (std::size_t c = 0; c < l.pick.signal.size(); ++c) g.labels.push_back(l.labels[l.pick.signal[c]]);
    g.units = l.units;
    g.rate = l.rate;
    return g;
}

// The query that finds this source again: its source_id when it has one.
std::string againQuery(const StreamLayout &s, const std::string &query) {
    return s.info.source_id().empty() ? query : "source_id='" + s.info.source_id() + "'";
}

// The outlets answering for the source right now (one short look).
std::vector<lsl::stream_info> lookUp(const StreamLayout &s, const std::string &query) {
    std::vector<lsl::stream_info> same;
    for (auto &f : lsl::resolve_stream(againQuery(s, query), 1, 1.0))
        if (f.name() == s.info.name()) same.push_back(f);
    return same;
}

}  // namespace

// The stream as the run's source.  Every sample the inlet delivers is handed
// on, in order; a step in the time stamps is a gap: said, recorded, and
// followed by a new session.  A source that goes quiet is looked up on the
// network: still there, gone (waited for), or replaced by a new outlet (read
// again, and scored on only if its channels are scored as before).
class LiveSource::Reader {
public:
    explicit Reader(const LslSourceOptions &o) : o_(o) {
        if (!(o.resolveTimeout > 0 && o.resolveTimeout <= kMaxWait))
            throw Error("--resolve-timeout must be more than 0 and at most 86400 s (a day)");
        if (!(o.sourceWait >= 0 && o.sourceWait <= kMaxWait))
            throw Error("--source-wait must be from 0 to 86400 s (a day)");
        // Enough room in the inlet for the whole run when its length is known;
        // an hour otherwise.  A loss beyond it shows as a gap.
        bufferSeconds_ = o.seconds > 0 ? static_cast<int>(std::ceil(o.seconds)) + 60 : 3600;
        src_ = openSource(resolveOne(o.query, o.resolveTimeout), o.unit, bufferSeconds_);
        const StreamLayout &l = src_.layout;
        info_.name = l.info.name();
        for (int sig : l.pick.signal) info_.labels.push_back(l.labels[sig]);
        info_.positions = info_.feed = l.pick.position;
        info_.rate = l.rate;
        nch_ = static_cast<int>(l.pick.signal.size());
        limit_ = o.seconds > 0
                     ? std::max<long long>(1, static_cast<long long>(std::ceil(o.seconds * l.rate - 1e-9)))
                     : -1;
        maxChunk_ = static_cast<std::size_t>(std::max(1, l.rate / 4));
        stamps_.resize(maxChunk_);
        sample_.resize(static_cast<std::size_t>(nch_));
        segments_.push_back(segmentFor(l, 0, "start"));
    }
    const SourceInfo &info() const { return info_; }
    const StreamLayout &layout() const { return src_.layout; }
    const std::vector<Segment> &segments() const { return segments_; }
    const std::vector<Gap> &gaps() const { return gaps_; }

    Event next() {
        settle();
        while (pending_.empty()) {
            if (next_ < got_) {
                handOn(next_++);
                continue;
            }
            if (handed_ == limit_) return ending("--seconds reached", false);
            if (wasInterrupted()) return ending("interrupted", false);
            pull();
        }
        Event e = std::move(pending_.front());
        pending_.pop_front();
        if (e.kind == Event::Kind::Sample || e.kind == Event::Kind::NewSession) last_ = e.kind;
        if (e.kind == Event::Kind::Sample) ++handed_;
        return e;
    }

private:
    static constexpr double kNever = -1;

    Event ending(std::string text, bool failed) {
        Event e;
        e.text = std::move(text);
        e.failed = failed;
        return e;
    }
    void say(const char *what, std::string text, int present = -1) {
        Event e;
        e.kind = Event::Kind::Notice;
        e.what = what;
        e.text = std::move(text);
        e.present = present;
        pending_.push_back(std::move(e));
    }
    void end(std::string text, bool failed) { pending_.push_back(ending(std::move(text), failed)); }
    void sourceGone() {
        say("gone",
            "stream '" + src_.layout.info.name() + "' is gone after " + std::to_string(handed_) +
                " samples; waiting up to " + seconds(o_.sourceWait) + " for it to return",
            0);
    }
    void sourceBack(const std::string &text) { say("back", "stream '" + src_.layout.info.name() + "' " + text, 1); }

    // What the run did with the event handed out last: a sample was scored
    // (it joins its segment), a new session was opened (a new segment begins).
    void settle() {
        if (last_ == Event::Kind::Sample) {
            Segment &seg = segments_.back();
            const double ts = stamps_[next_ - 1];
            if (seg.samples++ == 0) seg.firstTime = ts;
            seg.lastTime = ts;
            if (std::isfinite(ts)) lastStamp_ = ts;
        } else if (last_ == Event::Kind::NewSession) {
            if (segments_.back().samples > 0)
                segments_.push_back(segmentFor(src_.layout, handed_, "gap"));
            else
                segments_.back() =
                    segmentFor(src_.layout, segments_.back().firstSample, segments_.back().startedBy);
        }
        last_ = Event::Kind::End;
    }

    // A new outlet for the source (its sender restarted): its description
    // is read again.  Returns the reason to end the run when it cannot be
    // scored like the old one.  Found during a silence, it gets an inlet of
    // its own (liblsl's reconnection cannot be relied on to follow it);
    // found after a gap, its samples already flow through the current inlet.
    std::string recheck(const lsl::stream_info &found, bool ownInlet) {
        StreamLayout now = readLayout(fullInfo(found), o_.unit);
        if (const std::string change = layoutChange(src_.layout, now); !change.empty()) return change;
        if (ownInlet) {
            LslSource again = openSource(found, o_.unit, bufferSeconds_);
            try {
                again.inlet->open_stream(5.0);
            } catch (const lsl::timeout_error &) {
            }
            src_ = std::move(again);
            reconnected_ = true;
        } else {
            src_.layout = std::move(now);
        }
        return "";
    }

    // Sample k of the chunk, after what a step in the time stamps before it calls for.
    void handOn(std::size_t k) {
        const int rate = src_.layout.rate;
        const double ts = stamps_[k];
        const double step = ts - lastStamp_;
        const bool stepped = std::isfinite(step) && std::fabs(step - 1.0 / rate) > kGapTolerance;
        // A source read again through a new connection after it was gone
        // starts a new session whatever its time stamps say: a sender that
        // stamps ahead of the clock (a replay faster than real time) can
        // come back with stamps that seem to go on from the last ones.
        const bool returned = reconnected_ && !std::isnan(lastStamp_);
        reconnected_ = false;
        if (stepped || returned) {
            const long long missing = std::llround(step * rate) - 1;
            gaps_.push_back({handed_, lastStamp_, ts, missing});
            // The outlet after the gap may be a new one, with another layout.
            std::string why;
            if (!src_.layout.info.source_id().empty()) {
                const auto found = lookUp(src_.layout, o_.query);
                if (!found.empty() && found[0].uid() != src_.layout.info.uid() &&
                    found[0].channel_count() == src_.layout.info.channel_count() &&
                    found[0].channel_format() == src_.layout.info.channel_format()) {
                    why = recheck(found[0], false);
                    if (why.empty())
                        say("back", "stream '" + src_.layout.info.name() +
                                        "' is back (a new outlet with the same name and source_id)");
                }
            }
            char text[160];
            if (stepped)
                std::snprintf(text, sizeof text, "a gap of %.3f s (%lld samples) in the time stamps of stream '",
                              step, missing);
            else
                std::snprintf(text, sizeof text,
                              "a return through a new connection (time stamps %.3f s apart) of stream '", step);
            say("gap", text + src_.layout.info.name() + "' before sample " + std::to_string(handed_) +
                           (why.empty() ? "; a new session starts there" : ""));
            if (!why.empty()) {
                end("stream '" + src_.layout.info.name() + "' changed: " + why, true);
                got_ = next_;  // nothing after it is handed on
                return;
            }
            Event e;
            e.kind = Event::Kind::NewSession;
            e.text = "gap";
            pending_.push_back(std::move(e));
        }
        const StreamLayout &l = src_.layout;
        const double *v = values_.data() + k * static_cast<std::size_t>(l.info.channel_count());
        for (int c = 0; c < nch_; ++c) sample_[c] = static_cast<float>(v[l.pick.signal[c]] * l.microvolts[c]);
        Event e;
        e.kind = Event::Kind::Sample;
        e.sample = sample_;
        e.time = ts;
        e.lag = lsl::local_clock() - (ts + src_.clockOffset);
        pending_.push_back(std::move(e));
    }

    // Waits a little for samples: a chunk of them, or what a silence tells.
    void pull() {
        if (!opened_) {
            // Samples flow from here on; everything they need is ready.  A
            // source that is not reachable right now is connected by the first pull.
            opened_ = true;
            try {
                src_.inlet->open_stream(5.0);
            } catch (const lsl::timeout_error &) {
            }
            quietSince_ = lsl::local_clock();
        }
        if (lostUntil_ != kNever) {
            waitForLost();
            return;
        }
        const int streamChannels = src_.layout.info.channel_count();
        values_.resize(maxChunk_ * static_cast<std::size_t>(streamChannels));
        next_ = got_ = 0;
        try {
            // One sample with a short wait, then whatever else has arrived.
            double ts = 0.0;
            if (src_.inlet)
                ts = src_.inlet->pull_sample(values_.data(), streamChannels, 0.2);
            else
                sleepUnlessInterrupted(0.2);
            if (ts == 0.0) {
                silence();
                return;
            }
            stamps_[0] = ts;
            got_ = 1 + src_.inlet->pull_chunk_multiplexed(values_.data() + streamChannels, stamps_.data() + 1,
                                                          (maxChunk_ - 1) * streamChannels, maxChunk_ - 1, 0.0) /
                           streamChannels;
        } catch (const lsl::lost_error &) {
            // Only a source without a source_id gets here: liblsl recovers
            // the others itself.  What it sends after it returns follows
            // a gap in the time stamps.
            if (goneSince_ == kNever) sourceGone();
            lostUntil_ = lsl::local_clock() + o_.sourceWait;
            return;
        }
        started_ = true;
        toldQuiet_ = false;
        quietSince_ = lsl::local_clock();
        if (goneSince_ != kNever) {
            goneSince_ = kNever;
            sourceBack("is back: its samples arrive again");
        }
        if (limit_ > 0)
            got_ = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(got_), limit_ - handed_));
    }

    // Nothing came: the source may be gone, back, replaced, or just quiet.
    void silence() {
        const double now = lsl::local_clock();
        if (!started_ && !toldWaiting_ && now - quietSince_ > kQuietCheck) {
            say("wait", "stream '" + src_.layout.info.name() + "' has sent nothing yet; waiting for its first sample");
            toldWaiting_ = true;
        }
        if (!started_ || now - quietSince_ < kQuietCheck || now < nextLook_) return;
        nextLook_ = now + 1.0;
        const auto found = lookUp(src_.layout, o_.query);
        if (found.empty()) {
            if (goneSince_ == kNever) {
                goneSince_ = now;
                // Everything it sent has been read (the inlet is empty): the
                // inlet goes, so that what a returning source sends reaches
                // exactly one inlet, opened for it below.
                src_.inlet.reset();
                sourceGone();
            } else if (now - goneSince_ > o_.sourceWait) {
                end("the source did not return", false);
            }
            return;
        }
        // A new outlet answers for the source (its sender restarted): it is
        // read through an inlet of its own once its layout is known to be
        // scorable as before.
        const bool newOutlet = found[0].uid() != src_.layout.info.uid();
        if (newOutlet || !src_.inlet) {
            if (const std::string why = recheck(found[0], true); !why.empty()) {
                end("stream '" + src_.layout.info.name() + "' changed: " + why, true);
                return;
            }
        }
        if (goneSince_ != kNever || newOutlet) {
            goneSince_ = kNever;
            sourceBack("is back after " + seconds(now - quietSince_) + " without samples" +
                       (newOutlet ? " (a new outlet with the same name and source_id)" : ""));
        } else if (!toldQuiet_) {
            toldQuiet_ = true;
            say("quiet", "stream '" + src_.layout.info.name() + "' has sent nothing for " +
                             seconds(now - quietSince_) + " but is still there; waiting");
        }
    }

    // A source without a source_id was lost: it is looked for until it returns or the wait is over.
    void waitForLost() {
        std::optional<lsl::stream_info> back;
        while (!back && !wasInterrupted() && lsl::local_clock() < lostUntil_)
            if (auto found = lookUp(src_.layout, o_.query); !found.empty()) back = found[0];
        lostUntil_ = kNever;
        if (!back) {
            end(wasInterrupted() ? "interrupted" : "the source did not return", false);
            return;
        }
        LslSource again = openSource(*back, o_.unit, bufferSeconds_);
        if (const std::string why = layoutChange(src_.layout, again.layout); !why.empty()) {
            end("stream '" + src_.layout.info.name() + "' changed: " + why, true);
            return;
        }
        try {
            again.inlet->open_stream(5.0);
        } catch (const lsl::timeout_error &) {
        }
        src_ = std::move(again);
        reconnected_ = true;
        goneSince_ = kNever;
        Event e;
        e.kind = Event::Kind::Notice;
        e.present = 1;
        pending_.push_back(std::move(e));
    }

    const LslSourceOptions o_;
    int bufferSeconds_ = 0, nch_ = 0;
    LslSource src_;
    SourceInfo info_;
    long long limit_ = -1, handed_ = 0;
    std::size_t maxChunk_ = 1, next_ = 0, got_ = 0;
    std::vector<double> values_, stamps_;
    std::vector<float> sample_;
    std::deque<Event> pending_;
    Event::Kind last_ = Event::Kind::End;
    std::vector<Segment> segments_;
    std::vector<Gap> gaps_;
    double lastStamp_ = std::numeric_limits<double>::quiet_NaN();
    double quietSince_ = 0, nextLook_ = kNever, goneSince_ = kNever, lostUntil_ = kNever;
    bool opened_ = false, started_ = false, toldWaiting_ = false, toldQuiet_ = false;
    bool reconnected_ = false;  // the next sample comes through a connection opened after the source was gone
};

LiveSource::LiveSource(const LslSourceOptions &options) : reader_(std::make_unique<Reader>(options)) {}
LiveSource::~LiveSource() = default;
const SourceInfo &LiveSource::info() const { return reader_->info(); }
Event LiveSource::next() { return reader_->next(); }
const StreamLayout &LiveSource::layout() const { return reader_->layout(); }
const std::vector<Segment> &LiveSource::segments() const { return reader_->segments(); }
const std::vector<Gap> &LiveSource::gaps() const { return reader_->gaps(); }

}  // namespace tq::cli
