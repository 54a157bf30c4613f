// taliqor check: whether each channel of a recording looks usable (flat,
// noisy, hum, or fine), from the artifact detector run over the whole recording.
#include <cstdio>
#include <string>

#include "artifacts.h"
#include "artifactsStage.h"
#include "commands.h"
#include "labels.h"
#include "recording.h"

namespace tq::cli {

bool runCheck(const CheckOptions &o) {
    RecordingSource source(o.recording, o.channels, false);
    const SourceInfo &info = source.info();
    ArtifactDetector detector(info.labels, info.rate, artifactSettings(o.artifactLimitUv));
    long long samples = 0;
    for (Event e = source.next(); e.kind != Event::Kind::End; e = source.next())
        if (e.kind == Event::Kind::Sample) {
            detector.feed(e.sample);
            ++samples;
        }

    std::printf("%s: %zu channels at %d Hz, %.1f s\n", info.name.c_str(), info.labels.size(), info.rate,
                double(samples) / info.rate);
    const std::vector<ChannelCheck> checks = checkChannels(detector, info);
    printChecks(stdout, checks);
    for (const ChannelCheck &k : checks)
        if (!k.usable()) return false;
    return true;
}

}  // namespace tq::cli
