// Sessions driven by arbitrary calls: Initial of any variant with arbitrary
// arguments, ComputeOutput of any variant on any handle with arbitrary
// samples (NaN, infinities, denormals, huge values), Final, two sessions
// interleaved.  A model of the two slots says what every call must answer;
// output arrays are sized exactly for the variant called, so the sanitizers
// see any write past them; at the end nothing is left allocated.
//
// Input: a stream of operations, each an opcode byte followed by its
// arguments.  Kept cheap per input so that it runs hundreds of times a
// second: rates mostly low (small windows), one sample repeated many times
// by a single operation (so that short inputs still fill and wrap the
// window), output arrays made once per variant, and the database written
// once per process on a memory file system.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fuzz_support.h"
#include "normdb.h"
#include "norms/norms.h"
#include "session/SessionSlot.h"
#include "session_fixture.h"
#include "test_heap.h"
#include "test_platform.h"

namespace {

std::string g_dir;
void removeDir() { tq::testdb::removeTree(g_dir); }

// Norms with some spread, so the Z-scores are not the measures themselves.
float someNorms(int eyes, int file, int group, int row, int column, bool isSd) {
    const float base = static_cast<float>((eyes * 7 + file * 5 + group * 3 + row + column) % 11);
    return isSd ? 0.25f + base / 8.0f : base / 4.0f - 1.0f;
}

constexpr int kVariants[3] = {2, 4, 19};
constexpr float kUnwritten = 12345.0f;
constexpr int kBudget = 1200;  // 2-channel samples' worth of calls per input

// The library's two slots as the calls should leave them: the variant that
// holds each, 0 when free.
struct Model {
    int holder[2] = {0, 0};
};

// Which amplifier codes have a correction curve is the library's data, not
// something to compute here; the check is that Initial opens exactly for
// those and refuses the rest with -17 after the other checks.
bool supportedHardware(int32_t hw) {
    double curve[102];
    return hw >= 0 && hw <= 30 && tq::FillCorrFacArray(hw, curve) != 0;
}

int32_t expectInitial(const Model &m, int nch, int8_t oem, int32_t hw, const int8_t *order, int32_t sr, float age,
                      int8_t eyes) {
    if (m.holder[0] != 0 && m.holder[1] != 0) return -3;
    if (oem < 1 || oem > 5) return -16;
    if (hw < 0 || hw > 30) return -17;
    for (int k = 0; k < nch; ++k)
        if (order[k] < -1 || order[k] > 18) return -10;
    if (sr < 100 || sr > 2048) return -12;
    if (!(age >= 0.0f && age <= 200.0f)) return -13;
    if (eyes != 0 && eyes != 1) return -14;
    if (!supportedHardware(hw)) return -17;
    return m.holder[0] == 0 ? 1 : 2;
}

int32_t pickHandle(tq::fuzz::Input &in) {
    const uint8_t b = in.byte();
    // Mostly 1 or 2; sometimes any 32-bit value.
    return b < 0xf0 ? 1 + (b & 1) : in.take<int32_t>();
}

float pickSample(tq::fuzz::Input &in) {
    static constexpr float kSpecial[8] = {NAN, INFINITY, -INFINITY, 1e-45f, -1e-40f, 3.4e38f, -3.4e38f, 0.0f};
    const uint8_t kind = in.byte();
    if (kind < 0x40) return kSpecial[kind & 7];
    if (kind < 0x80) return in.take<float>();  // any bit pattern
    return static_cast<float>(static_cast<int8_t>(in.byte())) * 0.5f;  // an ordinary microvolt level
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = tq::fuzz::scratchDir("fuzz-session");
    tq::testdb::writeDatabase(g_dir, someNorms);
    tq::testplatform::setLibraryDir(g_dir);
    std::atexit(removeDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    // Made once: exactly the variant's shapes, heap blocks of their own so
    // that the sanitizers see a write past them.
    static tq::testing::Outputs outputs[3] = {tq::testing::Outputs(2), tq::testing::Outputs(4),
                                              tq::testing::Outputs(19)};
    static std::vector<float> samples[3];
    tq::fuzz::Input in(data, size);
    Model m;
    const long liveBefore = tq::testheap::liveBlocks();
    // Each call is charged about what it costs, so that no input runs long:
    // an Initial reads the database and fills the rings, and a 19-channel
    // sample costs some ten 2-channel ones.
    int budget = kBudget;
    while (!in.empty() && budget > 0) {
        const uint8_t op = in.byte();
        const int nch = kVariants[(op >> 2) % 3];
        const int sampleCost = nch == 19 ? 8 : 1;
        switch (op & 3) {
            case 0: {  // Initial
                budget -= nch == 19 ? 160 : 32;
                int8_t order[19];
                const int8_t oem = static_cast<int8_t>(in.byte());
                const int32_t hw = static_cast<int32_t>(in.byte() % 34) - 2;
                for (int8_t &o : order) {
                    const uint8_t b = in.byte();
                    o = b < 0xf0 ? static_cast<int8_t>(b % 20 - 1) : static_cast<int8_t>(b);
                }
                // Mostly 100 to 256 per second; one in sixteen anywhere in
                // the range; rarely any 32-bit value.
                const uint16_t srWord = in.take<uint16_t>();
                const int32_t sr = srWord >= 0xff00   ? static_cast<int32_t>(in.take<int32_t>())
                                   : srWord >= 0xf000 ? 100 + srWord % 1949
                                                      : 100 + srWord % 157;
                const float age = in.byte() < 0xf0 ? static_cast<float>(in.byte()) : in.take<float>();
                const int8_t eyes = static_cast<int8_t>(in.byte());
                const uint8_t reserved = in.byte();
                const int32_t want = expectInitial(m, nch, oem, hw, order, sr, age, eyes);
                const int32_t got = tq::testing::initial(nch, oem, hw, order, sr, age, eyes, reserved);
                if (got != want) std::fprintf(stderr, "Initial(%d ch) gave %d, want %d\n", nch, got, want);
                FUZZ_CHECK(got == want);
                if (got > 0) m.holder[got - 1] = nch;
                break;
            }
            case 1:
            case 2: {  // ComputeOutput, the commonest call; opcode 2 repeats the sample
                const int32_t h = pickHandle(in);
                const int repeats = (op & 3) == 2 ? 1 + in.byte() % 128 : 1;
                budget -= repeats * sampleCost;
                float eeg[19];
                for (int c = 0; c < nch; ++c) eeg[c] = pickSample(in);
                int32_t want = 1;
                if (h != 1 && h != 2)
                    want = -15;
                else if (m.holder[h - 1] == 0)
                    want = -5;
                else if (m.holder[h - 1] != nch)
                    want = -6;
                // Exactly the variant's shapes: 2 or 4 channels read eeg[0..nch).
                std::vector<float> &sample = samples[(op >> 2) % 3];
                sample.assign(eeg, eeg + nch);
                tq::testing::Outputs &out = outputs[(op >> 2) % 3];
                for (int r = 0; r < repeats; ++r) {
                    if (want != 1) {
                        std::fill(out.zap.begin(), out.zap.end(), kUnwritten);
                        std::fill(out.zco.begin(), out.zco.end(), kUnwritten);
                    }
                    const int32_t got = out.compute(h, sample.data());
                    FUZZ_CHECK(got == want);
                    if (got != 1) {
                        // A refused call writes nothing.
                        for (float z : out.zap) FUZZ_CHECK(z == kUnwritten);
                        for (float z : out.zco) FUZZ_CHECK(z == kUnwritten);
                        break;
                    }
                }
                break;
            }
            default: {  // Final
                --budget;
                const int32_t h = pickHandle(in);
                const int32_t want = (h != 1 && h != 2) ? -15 : m.holder[h - 1] == 0 ? -5 : 1;
                FUZZ_CHECK(tq::testing::finalCall(nch, h) == want);
                if (want == 1) m.holder[h - 1] = 0;
                break;
            }
        }
        for (int h = 1; h <= 2; ++h) {
            const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
            FUZZ_CHECK((*tq::Taliqor_SlotInUse(h) != 0) == (m.holder[h - 1] != 0));
            if (m.holder[h - 1] != 0) FUZZ_CHECK(s.ringPos >= 0 && s.ringPos < s.windowLength);
            if (m.holder[h - 1] != 0) FUZZ_CHECK(s.sampleCount >= 0 && s.sampleCount <= s.windowLength);
        }
    }
    for (int h = 1; h <= 2; ++h)
        if (m.holder[h - 1] != 0) FUZZ_CHECK(Taliqor_19Ch_Final(h) == 1);
    FUZZ_CHECK(tq::testheap::liveBlocks() == liveBefore);
    return 0;
}
