// Writes the seed corpora of the fuzz targets from real inputs: blocks of a
// normative database in TQNORM for the loader, session call sequences, and
// recordings cut to their first data records for the EDF reader.  Run it to
// remake tests/fuzz/corpus (docs/hardening.md):
//
//   seed_writer OUT_DIR TQNORM_DIR EDF...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "norms/normFormat.h"

namespace fs = std::filesystem;
using namespace tq::norms;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes readAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", p.string().c_str());
        std::exit(2);
    }
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path &p, const Bytes &b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<long>(b.size()));
}

template <typename T>
void put(Bytes &b, T v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// fuzz_loader input: the arguments, then each of the six files with the real
// database's blocks of the chosen group.  mode/sizeWord per file as the
// target reads them (mode 0, size word 0: a full file dated mid-June).
Bytes loaderSeed(const fs::path &tqnorm, int variantIndex, int eyes, int age, int sr, const int8_t (&order)[19],
                 int faultFile = -1, uint8_t faultMode = 0, uint32_t faultSize = 0) {
    Bytes b;
    b.push_back(static_cast<uint8_t>(variantIndex));
    b.push_back(static_cast<uint8_t>(eyes));
    b.push_back(static_cast<uint8_t>(age));
    b.push_back(0);
    put<uint16_t>(b, static_cast<uint16_t>(sr - 100));  // below 164: the low-rate path
    for (int8_t o : order) b.push_back(static_cast<uint8_t>(o + 2));
    const int group = ageGroup(static_cast<float>(age));
    for (int f = 0; f < kMeasureFiles; ++f) {
        const MeasureFile &m = kMeasureFileTable[f];
        char name[7];
        fileName(m, eyes, name);
        const Bytes file = readAll(tqnorm / name);
        b.push_back(f == faultFile ? faultMode : 0);
        put<uint32_t>(b, f == faultFile ? faultSize : 0);
        const long at = meanOffset(m, group);
        b.insert(b.end(), file.begin() + at, file.begin() + at + 2 * blockBytes(m));
    }
    for (int n = 0; n < 4 * 19; ++n) put<float>(b, 10.0f * static_cast<float>(n % 7) - 30.0f);
    return b;
}

// fuzz_session input: op byte (low two bits: 0 Initial, 1 ComputeOutput,
// 2 ComputeOutput repeated, 3 Final; next bits pick the variant 2, 4, 19).
// With repeats > 1 each sample is one repeated call.
Bytes sessionSeed(int variantA, int variantB, int samples, int repeats = 1) {
    Bytes b;
    auto initial = [&](int v, int sr) {
        b.push_back(static_cast<uint8_t>(v << 2 | 0));
        b.push_back(1);      // OEM
        b.push_back(2);      // hardware 0
        for (int k = 0; k < 19; ++k) b.push_back(static_cast<uint8_t>(k + 1));  // positions 0..18
        put<uint16_t>(b, static_cast<uint16_t>(sr - 100));
        b.push_back(0);
        b.push_back(30);     // age
        b.push_back(0);      // eyes closed
        b.push_back(0);      // reserved
    };
    auto compute = [&](int v, int handle, int n) {
        b.push_back(static_cast<uint8_t>(v << 2 | (repeats > 1 ? 2 : 1)));
        b.push_back(static_cast<uint8_t>(handle - 1));
        if (repeats > 1) b.push_back(static_cast<uint8_t>(repeats - 1));
        const int nch = v == 0 ? 2 : v == 1 ? 4 : 19;
        for (int c = 0; c < nch; ++c) {
            b.push_back(0x80);  // an ordinary level
            b.push_back(static_cast<uint8_t>((n * 13 + c * 29) % 61 - 30));
        }
    };
    initial(variantA, 256);
    initial(variantB, 101);
    for (int n = 0; n < samples; ++n) {
        compute(variantA, 1, n);
        compute(variantB, 2, n);
    }
    compute(variantA, 2, 0);  // the other session's handle: -6 unless same variant
    b.push_back(static_cast<uint8_t>(variantA << 2 | 3));
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(variantB << 2 | 3));
    b.push_back(1);
    return b;
}

// An EDF/BDF file cut to its header and first `records` data records, with
// the header's record count made to match.
Bytes cutRecording(const Bytes &file, int records, const std::string &list) {
    auto number = [&](int at, int len) { return std::atoi(std::string(file.begin() + at, file.begin() + at + len).c_str()); };
    const int headerBytes = number(184, 8), signals = number(252, 4);
    const bool bdf = file[0] == 0xff;
    long recordBytes = 0;
    const int sampleFieldStart = 256 + signals * (16 + 80 + 8 + 8 + 8 + 8 + 8 + 80);
    for (int s = 0; s < signals; ++s) recordBytes += number(sampleFieldStart + s * 8, 8) * (bdf ? 3 : 2);
    // Length byte, list, then the cut file, in one block sized up front.
    const std::size_t cutBytes = static_cast<std::size_t>(headerBytes + records * recordBytes);
    Bytes out(1 + list.size() + cutBytes);
    out[0] = static_cast<uint8_t>(list.size());
    std::copy(list.begin(), list.end(), out.begin() + 1);
    const auto cut = out.begin() + 1 + static_cast<long>(list.size());
    std::copy(file.begin(), file.begin() + static_cast<long>(cutBytes), cut);
    char count[9];
    std::snprintf(count, sizeof count, "%-8d", records);
    std::copy(count, count + 8, cut + 236);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: seed_writer OUT_DIR TQNORM_DIR EDF...\n");
        return 2;
    }
    const fs::path out = argv[1], tqnorm = argv[2];
    const int8_t all[19] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    const int8_t mixed[19] = {18, 3, -1, 5, 9, 9, 0, 7, 1, 2, 4, 6, 8, 10, 11, 12, 13, 14, 15};
    writeAll(out / "loader/2ch-closed-age30", loaderSeed(tqnorm, 0, 0, 30, 128, mixed));
    writeAll(out / "loader/4ch-open-age8", loaderSeed(tqnorm, 1, 1, 8, 150, mixed));
    writeAll(out / "loader/19ch-closed-age70", loaderSeed(tqnorm, 2, 0, 70, 128, all));
    writeAll(out / "loader/19ch-open-age0-reversed", loaderSeed(tqnorm, 2, 1, 0, 160, mixed));
    writeAll(out / "loader/pairs-file-missing", loaderSeed(tqnorm, 1, 0, 30, 100, all, 4, 1, 0));
    writeAll(out / "loader/ratio-file-one-byte-short", loaderSeed(tqnorm, 0, 0, 30, 100, all, 2, 0, 0x40000001u));
    writeAll(out / "loader/phase-file-dated-august", loaderSeed(tqnorm, 0, 1, 30, 100, all, 5, 5 << 2, 0));
    writeAll(out / "loader/power-file-a-directory", loaderSeed(tqnorm, 0, 0, 30, 100, all, 0, 2, 0));
    // Mode 3 with bits 5-6: a FIFO, devices reading zeros and nothing, a link to a regular file.
    writeAll(out / "loader/power-file-a-fifo", loaderSeed(tqnorm, 0, 0, 30, 100, all, 0, 3 | 0 << 5, 0));
    writeAll(out / "loader/ratio-file-a-zero-device", loaderSeed(tqnorm, 1, 0, 30, 100, all, 2, 3 | 1 << 5, 0));
    writeAll(out / "loader/asymmetry-file-a-null-device", loaderSeed(tqnorm, 0, 1, 30, 100, all, 3, 3 | 2 << 5, 0));
    writeAll(out / "loader/coherence-file-a-link", loaderSeed(tqnorm, 2, 0, 30, 100, all, 4, 3 | 3 << 5, 0));

    writeAll(out / "session/2ch-and-19ch", sessionSeed(0, 2, 140));
    writeAll(out / "session/4ch-and-4ch", sessionSeed(1, 1, 80));
    writeAll(out / "session/19ch-and-2ch", sessionSeed(2, 0, 60));
    writeAll(out / "session/2ch-and-4ch-repeated", sessionSeed(0, 1, 6, 100));

    for (int a = 3; a < argc; ++a) {
        const Bytes edf = readAll(argv[a]);
        const std::string stem = fs::path(argv[a]).stem().string();
        writeAll(out / ("cli_edf/" + stem + "-all-sites"), cutRecording(edf, 2, ""));
        writeAll(out / ("cli_edf/" + stem + "-four"), cutRecording(edf, 1, "Fp1,Fp2,O1,O2"));
    }
    return 0;
}
