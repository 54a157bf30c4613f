// The outside face: argument checks in their order, the two shared slots,
// entry checks that write nothing, and allocation failures during Initial.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "session/SessionSlot.h"
#include "session_fixture.h"
#include "test_heap.h"

namespace {

using namespace tq::testing;

struct InitialCase {
    const char *what;
    int nch;
    int8_t oem;
    int32_t hardware;
    std::vector<int8_t> order;
    int32_t sr;
    float age;
    int8_t eyes;
    int32_t expected;
};

std::vector<int8_t> orderOf(int nch) { return {defaultOrder(nch), defaultOrder(nch) + nch}; }

TEST(Initial, ArgumentChecksInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<InitialCase> cases = {
        {"valid", 2, 1, 0, {17, 18}, 256, 30, 0, 1},
        {"OEM 0 and sr 50: OEM first", 2, 0, 0, {17, 18}, 50, 30, 0, -16},
        {"OEM 6", 4, 6, 0, orderOf(4), 256, 30, 0, -16},
        {"OEM 5", 4, 5, 0, orderOf(4), 256, 30, 0, 1},
        {"hardware -1", 2, 1, -1, {17, 18}, 256, 30, 0, -17},
        {"hardware 31", 2, 1, 31, {17, 18}, 256, 30, 0, -17},
        {"hardware 31 before bad chOrder", 2, 1, 31, {19, 18}, 256, 30, 0, -17},
        {"chOrder -2", 2, 1, 0, {-2, 18}, 256, 30, 0, -10},
        {"chOrder 19", 4, 1, 0, {0, 1, 2, 19}, 256, 30, 0, -10},
        {"chOrder -1 and 18", 2, 1, 0, {-1, 18}, 256, 30, 0, 1},
        {"chOrder past nch ignored", 2, 1, 0, {0, 1, 99, -7}, 256, 30, 0, 1},
        {"chOrder before sr", 2, 1, 0, {0, 19}, 99, 30, 0, -10},
        {"sr 99", 2, 1, 0, {17, 18}, 99, 30, 0, -12},
        {"sr 100", 2, 1, 0, {17, 18}, 100, 30, 0, 1},
        {"sr 2048", 2, 1, 0, {17, 18}, 2048, 30, 0, 1},
        {"sr 2049", 2, 1, 0, {17, 18}, 2049, 30, 0, -12},
        {"sr before age", 2, 1, 0, {17, 18}, 2049, -1, 0, -12},
        {"age 0", 2, 1, 0, {17, 18}, 256, 0.0f, 0, 1},
        {"age 200", 2, 1, 0, {17, 18}, 256, 200.0f, 0, 1},
        {"age -0.5", 2, 1, 0, {17, 18}, 256, -0.5f, 0, -13},
        {"age 200.5", 2, 1, 0, {17, 18}, 256, 200.5f, 0, -13},
        {"age NaN", 2, 1, 0, {17, 18}, 256, nan, 0, -13},
        {"age before eyes", 2, 1, 0, {17, 18}, 256, nan, 3, -13},
        {"eyes -1", 2, 1, 0, {17, 18}, 256, 30, -1, -14},
        {"eyes 2", 19, 1, 0, orderOf(19), 256, 30, 2, -14},
        {"eyes 1", 19, 1, 0, orderOf(19), 256, 30, 1, 1},
        {"hardware 5 without a curve fails after set-up", 2, 1, 5, {17, 18}, 256, 30, 0, -17},
        {"hardware 10", 2, 1, 10, {17, 18}, 256, 30, 0, 1},
    };
    for (const InitialCase &c : cases) {
        for (uint8_t reserved : {0, 1, 255}) {
            const int32_t got = initial(c.nch, c.oem, c.hardware, c.order.data(), c.sr, c.age, c.eyes, reserved);
            EXPECT_EQ(got, c.expected) << c.what << ", reservedFlag " << int(reserved);
            // A rejected call takes no slot; an accepted one got slot 1.
            if (got > 0) {
                EXPECT_EQ(finalCall(c.nch, got), 1) << c.what;
            }
            EXPECT_EQ(*tq::Taliqor_SlotInUse(1), 0) << c.what;
        }
    }
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

TEST(Initial, WindowLengthFromRate) {
    for (auto [sr, w] : {std::pair{101, 50}, {100, 50}, {2048, 1024}, {257, 128}}) {
        const int32_t h = openSession(2, sr);
        ASSERT_EQ(h, 1);
        EXPECT_EQ(tq::Taliqor_Slot(h)->windowLength, w) << sr;
        Taliqor_2Ch_Final(h);
    }
}

TEST(Slots, SharedByVariants) {
    EXPECT_EQ(openSession(2), 1);
    EXPECT_EQ(openSession(19, 512), 2);
    // Both taken: -3 whatever the arguments.
    EXPECT_EQ(initial(4, 0, -5, kOrder4, 1, -3.0f, 9), -3);
    EXPECT_EQ(tq::Taliqor_Slot(1)->slotState, 2);
    EXPECT_EQ(tq::Taliqor_Slot(2)->slotState, 19);
    EXPECT_EQ(tq::Taliqor_Slot(2)->windowLength, 256);

    EXPECT_EQ(Taliqor_4Ch_Final(1), 1);
    EXPECT_EQ(openSession(4), 1);  // lowest free slot again
    EXPECT_EQ(Taliqor_2Ch_Final(2), 1);  // any variant's Final closes any session
    EXPECT_EQ(Taliqor_2Ch_Final(2), -5);
    EXPECT_EQ(Taliqor_19Ch_Final(1), 1);

    // A freed slot is indistinguishable from a fresh one.
    for (int32_t h : {1, 2}) {
        const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
        EXPECT_EQ(*tq::Taliqor_SlotInUse(h), 0);
        EXPECT_EQ(s.inPhase, nullptr);
        EXPECT_EQ(s.inPhaseRing, nullptr);
        EXPECT_EQ(s.sdPhase, nullptr);
        EXPECT_EQ(s.ringPos + s.windowLength + s.sampleCount + s.slotState, 0);
        for (double c : s.bandCorrection) EXPECT_EQ(c, 0.0);
        EXPECT_EQ(s.demod.historyI, nullptr);
    }
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

TEST(Slots, TablesShapedPerVariant) {
    const int32_t h2 = openSession(2, 2048);
    const int32_t h19 = openSession(19, 100);
    const tq::SessionSlot &a = *tq::Taliqor_Slot(h2), &b = *tq::Taliqor_Slot(h19);
    // Rows of each table are consecutive in one block: row pitch gives the
    // shape.  Rings are slot-major, [W][channels x 10], each row padded to
    // whole 64-byte lines (8 doubles) and starting on one.
    EXPECT_EQ(a.inPhaseRing[1] - a.inPhaseRing[0], 24);
    EXPECT_EQ(a.inPhaseRing[1023] - a.inPhaseRing[0], 1023 * 24);
    EXPECT_EQ(a.quadratureRing[1023] - a.quadratureRing[0], 1023 * 24);
    EXPECT_EQ(b.inPhaseRing[49] - b.inPhaseRing[0], 49 * 192);
    EXPECT_EQ(b.quadratureRing[49] - b.quadratureRing[0], 49 * 192);
    for (const tq::SessionSlot *s : {&a, &b})
        for (double *const *ring : {s->inPhaseRing.rows, s->quadratureRing.rows})
            for (int32_t r = 0; r < s->windowLength; ++r)
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(ring[r]) % 64, 0u) << "ring row " << r;
    EXPECT_EQ(b.inPhase[9] - b.inPhase[0], 9 * 19);
    EXPECT_EQ(b.sdPhase[170] - b.sdPhase[0], 1700);
    EXPECT_EQ(b.meanAbsPower[18] - b.meanAbsPower[0], 180);
    Taliqor_2Ch_Final(h2);
    Taliqor_2Ch_Final(h19);
}

bool setUpDemodulator(tq::DemodulatorState &st, int nch, int32_t sr) {
    const tq::BandColumns bands = tq::bandColumns();
    return tq::cd_sb(&st, tq::kModeSetup, nch, tq::kBands, nullptr, nullptr, nullptr, bands.centre, bands.halfWidth,
                     sr, bands.lowPassOrder) == 1;
}

// Each part of a session is built and released as a unit: every block it
// takes is held while it lives and given back when it goes (the demodulator
// too, without a release through cd_sb), and a refusal at any of its
// allocations leaves it reporting failure and nothing behind.
TEST(Parts, OwnTheirTablesAndReleaseThemAsAUnit) {
    struct PartCase {
        const char *what;
        std::function<bool(long &held)> build;  // held: live blocks while the part lives
    };
    auto holding = [](bool ok, long &held) {
        held = tq::testheap::liveBlocks();
        return ok;
    };
    const PartCase parts[] = {
        {"band values", [&](long &held) { return holding(tq::BandValues{}.allocate(19), held); }},
        {"window",
         [&](long &held) {
             tq::WindowRings p;
             const bool ok = p.allocate(19, 256);
             EXPECT_TRUE(!ok || (p.windowLength == 256 && p.ringPos == 0 && p.sampleCount == 0));
             return holding(ok, held);
         }},
        {"norms", [&](long &held) { return holding(tq::NormTables{}.allocate(19), held); }},
        {"demodulator",
         [&](long &held) {
             tq::DemodulatorState p;
             return holding(setUpDemodulator(p, 19, 2048), held);
         }},
        {"session slot",
         [&](long &held) {
             tq::SessionSlot p;
             return holding(p.allocateTables(4, 128), held);
         }},
    };
    for (const PartCase &part : parts) {
        SCOPED_TRACE(part.what);
        const long base = tq::testheap::liveBlocks(), before = tq::testheap::allocations();
        long held = 0;
        ASSERT_TRUE(part.build(held));
        const long sites = tq::testheap::allocations() - before;
        EXPECT_GT(sites, 0);
        EXPECT_EQ(held - base, sites) << "blocks held while the part lives";
        EXPECT_EQ(tq::testheap::liveBlocks(), base) << "blocks left once it is gone";
        for (long n = 1; n <= sites; ++n) {
            tq::testheap::failAllocation(n);
            long ignored = 0;
            EXPECT_FALSE(part.build(ignored)) << "allocation " << n;
            EXPECT_FALSE(tq::testheap::injectionPending());
            EXPECT_EQ(tq::testheap::liveBlocks(), base) << "allocation " << n;
        }
        tq::testheap::failAllocation(0);
    }
}

// A part built again, for another shape, holds only the new tables.
TEST(Parts, BuiltAgainGiveBackTheirOldTables) {
    const long base = tq::testheap::liveBlocks();
    long slotOnce = 0, demodOnce = 0;
    {
        tq::SessionSlot slot;
        tq::DemodulatorState demod;
        ASSERT_TRUE(slot.allocateTables(2, 50));
        slotOnce = tq::testheap::liveBlocks() - base;
        ASSERT_TRUE(setUpDemodulator(demod, 2, 100));
        demodOnce = tq::testheap::liveBlocks() - base - slotOnce;
    }
    tq::SessionSlot slot;
    tq::DemodulatorState demod;
    ASSERT_TRUE(slot.allocateTables(19, 1024));
    ASSERT_TRUE(slot.allocateTables(2, 50));
    EXPECT_EQ(tq::testheap::liveBlocks() - base, slotOnce);
    ASSERT_TRUE(setUpDemodulator(demod, 19, 2048));
    ASSERT_TRUE(setUpDemodulator(demod, 2, 100));
    EXPECT_EQ(tq::testheap::liveBlocks() - base, slotOnce + demodOnce);
    slot = tq::SessionSlot{};
    EXPECT_EQ(tq::testheap::liveBlocks() - base, demodOnce);
}

TEST(Slots, InternalResetAndReleaseIgnoreOtherHandles) {
    const int32_t h = openSession(4);
    for (int32_t bad : {0, 3, -1}) {
        tq::Taliqor_InitializeSessionInfo(bad);
        tq::Taliqor_FreeMemory(bad);
    }
    tq::Taliqor_FreeMemory(2);  // free slot: nothing to do
    EXPECT_NE(tq::Taliqor_Slot(h)->inPhaseRing, nullptr);
    EXPECT_EQ(tq::Taliqor_Slot(h)->slotState, 4);
    Taliqor_4Ch_Final(h);
}

TEST(ComputeOutput, EntryChecksWriteNothing) {
    const float marker = -12345.0f;
    const float eeg[19] = {};
    const int32_t h4 = openSession(4);
    struct Case {
        int nch;
        int32_t handle;
        int32_t expected;
    };
    for (const Case &c : {Case{2, h4, -6}, Case{19, h4, -6}, Case{2, 0, -15}, Case{4, 3, -15}, Case{19, -1, -15},
                          Case{4, 2, -5}}) {
        Outputs out(c.nch, marker);
        EXPECT_EQ(out.compute(c.handle, eeg), c.expected) << c.nch << " channels, handle " << c.handle;
        for (const auto *v : {&out.zap, &out.zrp, &out.zpr, &out.zaa, &out.zco, &out.zpha})
            for (float x : *v) ASSERT_EQ(x, marker);
    }
    // Rejected calls did not advance the session.
    EXPECT_EQ(tq::Taliqor_Slot(h4)->ringPos, 0);
    Outputs ok(4);
    EXPECT_EQ(ok.compute(h4, eeg), 1);
    EXPECT_EQ(tq::Taliqor_Slot(h4)->ringPos, 1);
    EXPECT_EQ(Taliqor_4Ch_Final(h4), 1);
    EXPECT_EQ(ok.compute(h4, eeg), -5);
    for (int32_t bad : {0, 3, -1}) EXPECT_EQ(Taliqor_19Ch_Final(bad), -15);
}

// Every allocation Initial makes, failed in turn: the tables give -4, the
// demodulator -20, the norms loader -30; the slot is free and nothing leaks.
TEST(Initial, EveryAllocationFailureCleansUp) {
    for (int nch : {2, 19}) {
        const long before = tq::testheap::allocations();
        const int32_t h = openSession(nch, 512);
        ASSERT_EQ(h, 1);
        const long total = tq::testheap::allocations() - before;
        finalCall(nch, h);
        // 21 two-level tables: the band values' two; the window's two
        // slot-major rings of I and Q, its power sums and restart sums and
        // one block of every pair sum; the norms' six channel mean and SD
        // tables, three pair SD tables and three channel reciprocal SD
        // tables, and one block each of the pair means and reciprocal SDs.  The demodulator's ten arrays
        // (three rows, seven two-level tables).
        const long tables = 21 * 2, demod = 3 + 2 * 2 + 2 * 2 + 1 + 2 * 2;
        ASSERT_GT(total, tables + demod);
        for (long n = 1; n <= total; ++n) {
            tq::testheap::failAllocation(n);
            const int32_t got = openSession(nch, 512);
            const int32_t want = n <= tables ? -4 : n <= tables + demod ? -20 : -30;
            EXPECT_EQ(got, want) << nch << " channels, allocation " << n << " of " << total;
            EXPECT_FALSE(tq::testheap::injectionPending());
            EXPECT_EQ(*tq::Taliqor_SlotInUse(1), 0);
            EXPECT_EQ(tq::testheap::liveBlocks(), 0) << "allocation " << n;
            if (got > 0) finalCall(nch, got);
        }
        tq::testheap::failAllocation(0);
    }
    EXPECT_EQ(openSession(2), 1);
    Taliqor_2Ch_Final(1);
}

// One host's session from Initial to Final: the handle it got, how many
// calls failed, and every output of every sample.
struct HostRun {
    int32_t handle = 0;
    int failures = 0;
    std::vector<float> outputs;
};

HostRun runHost(int nch, int32_t sr, int samples) {
    HostRun run;
    run.handle = openSession(nch, sr);
    if (run.handle < 1) return run;
    Outputs out(nch);
    std::vector<float> eeg(static_cast<std::size_t>(nch));
    for (int n = 0; n < samples; ++n) {
        for (int c = 0; c < nch; ++c) eeg[c] = static_cast<float>(20.0 * std::sin(0.37 * n * (c + 1)) + c);
        if (out.compute(run.handle, eeg.data()) != 1) ++run.failures;
        for (const auto *v : {&out.zap, &out.zrp, &out.zpr, &out.zaa, &out.zco, &out.zpha})
            run.outputs.insert(run.outputs.end(), v->begin(), v->end());
    }
    if (finalCall(nch, run.handle) != 1) ++run.failures;
    return run;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Two hosts' threads, each with its own session, open, stream and close at the
// same moment: each claims a slot of its own, every call succeeds, and each
// session's outputs are bit for bit those of the same session run alone.
TEST(Threads, TwoSessionsAtOnce) {
    struct Host {
        int nch;
        int32_t sr;
    };
    const std::pair<Host, Host> pairs[] = {{{2, 128}, {4, 100}}, {{2, 100}, {2, 100}}, {{19, 100}, {2, 256}}};
    constexpr int kSamples = 60, kRounds = 40;
    for (const auto &[a, b] : pairs) {
        const HostRun aloneA = runHost(a.nch, a.sr, kSamples), aloneB = runHost(b.nch, b.sr, kSamples);
        ASSERT_EQ(aloneA.handle, 1);
        ASSERT_EQ(aloneB.handle, 1);
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> ready{0};
            HostRun runA, runB;
            auto host = [&ready](const Host &h, HostRun &run) {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();  // valgrind runs one thread at a time
                run = runHost(h.nch, h.sr, kSamples);
            };
            std::thread ta(host, std::cref(a), std::ref(runA)), tb(host, std::cref(b), std::ref(runB));
            ta.join();
            tb.join();
            const std::string what = std::to_string(a.nch) + " and " + std::to_string(b.nch) + " channels, round " +
                                     std::to_string(round);
            ASSERT_GT(runA.handle, 0) << what;
            ASSERT_GT(runB.handle, 0) << what;
            // Two sessions sharing a slot would show as refused calls or mixed outputs.
            EXPECT_EQ(runA.failures + runB.failures, 0) << what;
            EXPECT_TRUE(sameBits(runA.outputs, aloneA.outputs)) << what;
            EXPECT_TRUE(sameBits(runB.outputs, aloneB.outputs)) << what;
            ASSERT_EQ(*tq::Taliqor_SlotInUse(1) + *tq::Taliqor_SlotInUse(2), 0) << what;
        }
    }
    EXPECT_EQ(tq::testheap::liveBlocks(), 0);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new tq::testing::IdentityDatabase);
    return RUN_ALL_TESTS();
}
