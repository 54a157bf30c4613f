/*
 * Drives one run: it opens a session for the source, lets each sink begin, then scores samples one
 * at a time and hands each frame to the sinks in their given order until the source ends. A
 * failure inside the loop is recorded in the Ending, so the sinks still get their end call; one
 * before the loop goes straight to the caller.
 */
#include "pipeline.h"

namespace tq::cli {

Ending runPipeline(Source &source, Sessions &sessions, std::span<Sink *const> sinks, Stage *stage) {
    std::unique_ptr<Scorer> session = sessions.open(source.info());
    Ending ending;
    ending.run = sessions.describe(source.info(), *session);
    const FrameLayout layout = session->layout();
    for (Sink *sink : sinks) sink->begin(layout, ending.run);

    long long total = 0, inSession = 0;
    try {
        for (bool more = true; more;) {
            const Event e = source.next();
            switch (e.kind) {
            case Event::Kind::Sample: {
                const std::span<const float> frame = session->compute(e.sample);
                const std::span<const uint8_t> flags = stage ? stage->see(e.sample) : std::span<const uint8_t>();
                // total numbers samples over the whole run, inSession since the latest session
                // began: if a new one starts after 500 samples, the next frame carries 500 and 0.
                const FrameAt at{total, inSession, e.time, e.lag, e.sample, flags};
                for (Sink *sink : sinks) sink->frame(at, frame);
                ++total;
                ++inSession;
                break;
            }
            case Event::Kind::Notice:
                for (Sink *sink : sinks) sink->notice(e);
                break;
            case Event::Kind::NewSession:
                session.reset();  // the library's slot is given back before the new session takes one
                session = sessions.open(source.info());
                // The record keeps the run's first channels; its norms are the latest session's.
                {
                    RunInfo latest = sessions.describe(source.info(), *session);
                    ending.run.norms = std::move(latest.norms);
                    ending.run.groupRecordings = std::move(latest.groupRecordings);
                }
                inSession = 0;
                if (stage) stage->restart();
                break;
            case Event::Kind::End:
                ending.text = e.text;
                ending.failed = e.failed;
                more = false;
                break;
            }
        }
    } catch (const std::exception &e) {
        ending.text = e.what();
        ending.failed = true;
        ending.error = std::current_exception();
    }
    // Counts samples that every sink took without throwing; one that failed midway is left out.
    ending.run.samples = total;
    for (Sink *sink : sinks) sink->end(ending);
    return ending;
}

}  // namespace tq::cli
