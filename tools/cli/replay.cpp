// taliqor replay: a recording published as an LSL EEG stream at its own rate
// (or a multiple of it), so that the live chain can be tried without an
// amplifier.  Samples go out in microvolts, exactly as score reads them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <lsl_cpp.h>

#include "commands.h"
#include "error.h"
#include "interrupt.h"
#include "labels.h"
#include "recording.h"

namespace tq::cli {

void runReplay(const ReplayOptions &o) {
    if (!(o.speed > 0) || o.speed > 1000) throw Error("--speed must be a number above 0 and at most 1000");
    if (o.name.empty()) throw Error("--to-lsl needs a stream name");
    auto rec = std::make_unique<Recording>(o.recording);
    const ChannelPick pick = pickChannels(rec->labels(), o.channels);
    const int nch = static_cast<int>(pick.signal.size());
    const int rate = rec->select(pick);
    if (rec->samples() <= 0) throw Error(o.recording + ": the recording holds no samples");

    const std::string file = std::filesystem::path(o.recording).filename().string();
    lsl::stream_info info(o.name, "EEG", nch, rate, lsl::cf_float32, "taliqor-replay:" + file + ":" + o.name);
    lsl::xml_element channels = info.desc().append_child("channels");
    for (int s : pick.signal) {
        lsl::xml_element ch = channels.append_child("channel");
        ch.append_child_value("label", rec->labels()[s]);
        ch.append_child_value("unit", "microvolts");
        ch.append_child_value("type", "EEG");
    }
    info.desc().append_child_value("recording", file);
    lsl::stream_outlet outlet(info);

    std::fprintf(stderr, "taliqor: publishing %s as LSL stream '%s' (%d channels at %d/s, speed %g); waiting for a reader\n",
                 file.c_str(), o.name.c_str(), nch, rate, o.speed);
    while (!wasInterrupted() && !outlet.wait_for_consumers(0.2)) {
    }

    // Sample i of the run goes out at its time on the LSL clock (i / rate,
    // divided by the speed), stamped i / rate from the start: the time stamps
    // run at the stream's nominal rate whatever the speed, as a reader expects.
    const double step = 1.0 / (rate * o.speed);
    const double start = lsl::local_clock();
    std::vector<float> chunk(static_cast<std::size_t>(std::max(1, rate / 16)) * nch);
    long long sent = 0;
    while (!wasInterrupted()) {
        const long long got = rec->read(chunk);
        if (got == 0) {
            if (!o.loop) break;
            rec.reset();  // the file is closed before it is opened again
            rec = std::make_unique<Recording>(o.recording);
            rec->select(pick);
            continue;
        }
        for (long long k = 0; k < got && !wasInterrupted(); ++k, ++sent) {
            sleepUnlessInterrupted(start + double(sent) * step - lsl::local_clock());
            outlet.push_sample(chunk.data() + k * nch, start + double(sent) / rate);
        }
    }
    std::fprintf(stderr, "taliqor: %s after %lld samples (%.1f s of the recording)\n",
                 wasInterrupted() ? "interrupted" : "replay done", sent, double(sent) / rate);
    // Readers get the last samples still in flight before the stream goes.
    if (!wasInterrupted()) sleepUnlessInterrupted(1.0);
}

}  // namespace tq::cli
