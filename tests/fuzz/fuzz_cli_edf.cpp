// The taliqor command's reading of a recording: an arbitrary file opened as
// EDF/BDF, its labels mapped to montage positions (all 19 sites, or a
// --channels list taken from the input), the rate and unit checks, and the
// first samples read.  Every refusal must be the command's own Error; any
// other exception, crash or sanitizer report is a fault.
//
// Input: one length byte, that many bytes of --channels list (none when the
// length is 0), then the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "edfheader.h"
#include "error.h"
#include "fuzz_support.h"
#include "labels.h"
#include "normdb.h"
#include "recording.h"

namespace {
std::string g_dir, g_file;
void removeDir() { tq::testdb::removeTree(g_dir); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The recording and the reader's own temporary copies go to memory, not
    // to a disk that writes back every truncated file.
    g_dir = tq::fuzz::scratchDir("fuzz-edf");
    g_file = g_dir + "/input.edf";
    ::setenv("TMPDIR", g_dir.c_str(), 1);
    std::atexit(removeDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    tq::fuzz::Input in(data, size);
    const auto listBytes = in.bytes(in.byte());
    const std::string list(listBytes.begin(), listBytes.end());
    const auto file = in.bytes(in.left());
    const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
    ::close(fd);

    try {
        std::vector<std::string> wanted;
        if (!list.empty()) wanted = tq::cli::splitList(list);
        tq::cli::Recording rec(g_file);
        const tq::cli::ChannelPick pick = tq::cli::pickChannels(rec.labels(), wanted);
        FUZZ_CHECK(pick.signal.size() == pick.position.size());
        for (std::size_t i = 0; i < pick.signal.size(); ++i) {
            FUZZ_CHECK(pick.signal[i] >= 0 && pick.signal[i] < static_cast<int>(rec.labels().size()));
            FUZZ_CHECK(pick.position[i] >= 0 && pick.position[i] < tq::cli::kSites);
        }
        if (pick.signal.empty()) return 0;
        const int rate = rec.select(pick);
        FUZZ_CHECK(rate >= 100 && rate <= 2048);
        std::vector<float> frames(pick.signal.size() * 64);
        long long total = 0;
        for (int round = 0; round < 4; ++round) {
            const long long got = rec.read(frames);
            FUZZ_CHECK(got >= 0 && got <= 64);
            if (got == 0) break;
            total += got;
        }
        FUZZ_CHECK(total <= rec.samples());
    } catch (const tq::cli::Error &) {
        // A refusal with a message: what the command shows its user.
    }
    return 0;
}
