// Signals that would end a run: they set a flag instead, and the run's loops
// stop and clean up (no partial output, the reason said last).
#pragma once

namespace tq::cli {

// SIGINT, SIGTERM, SIGHUP, SIGPIPE and the other signals that would end the
// run set a flag; the loops stop and clean up.
void installInterruptHandler();
bool wasInterrupted();
// Sleeps up to seconds, in short steps, returning early on an interrupt.
void sleepUnlessInterrupted(double seconds);

}  // namespace tq::cli
