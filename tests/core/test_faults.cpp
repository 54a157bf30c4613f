// Faults around an open session: allocation failures in a second Initial,
// inside the loader, and database files that disappear, shrink, grow, change
// date or change contents between sessions.  Each must give its code, leave
// the failing slot free and nothing allocated, and leave an open session
// exactly as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "norms/normFormat.h"
#include "norms/norms.h"
#include "session/SessionSlot.h"
#include "session_fixture.h"
#include "test_heap.h"

namespace {

using namespace tq::norms;
using namespace tq::testing;
namespace fs = std::filesystem;

// Every value names its place, so a table copied from the wrong file, group
// or row shows.
float placeValue(int, int file, int group, int row, int col, bool sd) {
    return static_cast<float>(((file * 22 + group) * 171 + row) * 11 + col) + (sd ? 0.5f : 0.0f);
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tq::testdb::makeTempDir("faults");
        folder_ = tq::testdb::writeDatabase(dir_, placeValue);
        tq::testplatform::setLibraryDir(dir_);
    }
    void TearDown() override {
        tq::testheap::failAllocation(0);
        for (int32_t h = 1; h <= 2; ++h)
            if (*tq::Taliqor_SlotInUse(h)) Taliqor_19Ch_Final(h);
        tq::testdb::removeTree(dir_);
        EXPECT_EQ(tq::testheap::liveBlocks(), 0);
    }
    std::string dir_, folder_;
};

// A deterministic multichannel signal with a different rhythm per channel.
void sampleAt(long n, int nch, float *eeg) {
    for (int c = 0; c < nch; ++c)
        eeg[c] = static_cast<float>(20.0 * std::sin(0.07 * n * (c + 1)) + 5.0 * std::cos(0.31 * n + c));
}

// All output values of samples [from, to) of an open session, in call order.
std::vector<float> feed(Outputs &out, int32_t h, long from, long to) {
    std::vector<float> all;
    float eeg[19];
    for (long n = from; n < to; ++n) {
        sampleAt(n, out.nch, eeg);
        EXPECT_EQ(out.compute(h, eeg), 1);
        for (const auto *v : {&out.zap, &out.zrp, &out.zpr, &out.zaa, &out.zco, &out.zpha})
            all.insert(all.end(), v->begin(), v->end());
    }
    return all;
}

bool sameBits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Every allocation of an Initial in slot 2, failed in turn while a 4-channel
// session streams in slot 1: codes -4 (tables), -20 (demodulator), -30
// (loader) in that order, slot 2 free, no block left, and slot 1's outputs
// bit for bit those of a session that saw no failure beside it.
TEST_F(Faults, AllocationFailuresBesideAnOpenSession) {
    for (int nch : {2, 4, 19}) {
        SCOPED_TRACE(::testing::Message() << nch << " channels failing in slot 2");
        Outputs ref(4);
        ASSERT_EQ(openSession(4, 256), 1);
        feed(ref, 1, 0, 300);
        const std::vector<float> clean = feed(ref, 1, 300, 600);
        Taliqor_4Ch_Final(1);

        Outputs out(4);
        ASSERT_EQ(openSession(4, 256), 1);
        feed(out, 1, 0, 300);
        const long blocksWithOne = tq::testheap::liveBlocks();
        const long before = tq::testheap::allocations();
        ASSERT_EQ(openSession(nch, 512), 2);
        const long sites = tq::testheap::allocations() - before;
        finalCall(nch, 2);

        std::map<int32_t, int> perCode;
        int32_t last = -4;
        for (long n = 1; n <= sites; ++n) {
            tq::testheap::failAllocation(n);
            const int32_t got = openSession(nch, 512);
            EXPECT_FALSE(tq::testheap::injectionPending());
            EXPECT_TRUE(got == -4 || got == -20 || got == -30) << "site " << n << " gave " << got;
            // The stages come in order: tables, demodulator, loader.
            EXPECT_LE(got, last) << "site " << n;
            last = got;
            ++perCode[got];
            EXPECT_EQ(*tq::Taliqor_SlotInUse(2), 0) << "site " << n;
            EXPECT_EQ(tq::testheap::liveBlocks(), blocksWithOne) << "site " << n;
        }
        tq::testheap::failAllocation(0);
        EXPECT_GT(perCode[-4], 0);
        EXPECT_GT(perCode[-20], 0);
        EXPECT_GT(perCode[-30], 0);
        std::printf("%2d channels: %ld allocation sites: %d give -4, %d give -20, %d give -30\n", nch, sites,
                    perCode[-4], perCode[-20], perCode[-30]);

        EXPECT_TRUE(sameBits(feed(out, 1, 300, 600), clean));
        Taliqor_4Ch_Final(1);
        EXPECT_EQ(tq::testheap::liveBlocks(), 0);
    }
}

// The loader called on its own: every allocation it makes (scratch tables,
// the paths of the date check and of the open) fails with its own -4, never
// as a refused or missing file; nothing it allocated survives.
TEST_F(Faults, LoaderAllocationFailures) {
    const int8_t order[4] = {0, 5, 17, 18};
    ASSERT_EQ(Taliqor_4Ch_Initial(1, 0, order, 256, 30.0f, 0, 0), 1);
    const long live = tq::testheap::liveBlocks();
    const long before = tq::testheap::allocations();
    ASSERT_EQ(tq::Taliqor_MnSD(1, 4, order, 30.0f, 0), 1);
    const long sites = tq::testheap::allocations() - before;
    // Two scratch tables of two blocks each, then the paths of six files.
    ASSERT_GE(sites, 4 + 6);
    for (long n = 1; n <= sites; ++n) {
        tq::testheap::failAllocation(n);
        const int32_t got = tq::Taliqor_MnSD(1, 4, order, 30.0f, 0);
        EXPECT_EQ(got, -4) << "allocation " << n;
        EXPECT_EQ(tq::testheap::liveBlocks(), live) << "site " << n;
    }
    tq::testheap::failAllocation(0);
}

std::time_t utcTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

void setTime(const std::string &path, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Changes to one database file while a session stays open in slot 1: a new
// session in slot 2 sees each change (-30, or its new norms), the open one
// keeps the norms it loaded.  The pair file of the eyes-closed set is the one
// changed; age 0.5 reads group 0, age 60 group 21 (the file's last bytes).
TEST_F(Faults, DatabaseChangesBetweenSessions) {
    const MeasureFile &pairs = kMeasureFileTable[3];
    const std::string path = folder_ + "/11155C";
    const long groupZeroEnd = 2 * blockBytes(pairs), full = fileBytes(pairs);
    const int y = kAcceptedYear, m0 = kAcceptedMonths[0], m1 = kAcceptedMonths[1];
    auto shrink = [&](long size) {
        return [&, size] {
            fs::resize_file(path, static_cast<std::uintmax_t>(size));
            setTime(path, utcTime(y, m0, 15, 12, 0, 0));
        };
    };
    auto dated = [&](std::time_t t) { return [&, t] { setTime(path, t); }; };
    struct Case {
        const char *what;
        std::function<void()> change;
        float age;
        int32_t want;  // 2: the session opens in slot 2
    };
    const std::vector<Case> cases = {
        {"removed", [&] { fs::remove(path); }, 30.0f, -30},
        {"replaced by a directory", [&] { fs::remove(path); fs::create_directory(path); }, 30.0f, -30},
        {"cut to the end of group 0, reading group 0", shrink(groupZeroEnd), 0.5f, 2},
        {"cut one byte short of group 0", shrink(groupZeroEnd - 1), 0.5f, -30},
        {"cut to the end of group 0, reading group 21", shrink(groupZeroEnd), 60.0f, -30},
        {"cut one byte short of its full size, reading group 21", shrink(full - 1), 60.0f, -30},
        {"emptied", shrink(0), 0.5f, -30},
        {"grown by a kilobyte", shrink(full + 1024), 60.0f, 2},
        {"dated the first second of the first accepted month", dated(utcTime(y, m0, 1, 0, 0, 0)), 30.0f, 2},
        {"dated the second before", dated(utcTime(y, m0, 1, 0, 0, 0) - 1), 30.0f, -30},
        {"dated the last second of the second accepted month", dated(utcTime(y, m1 + 1, 1, 0, 0, 0) - 1), 30.0f, 2},
        {"dated the second after", dated(utcTime(y, m1 + 1, 1, 0, 0, 0)), 30.0f, -30},
        {"dated a year later", dated(utcTime(y + 1, m0, 15, 12, 0, 0)), 30.0f, -30},
    };

    const int8_t order[2] = {3, 5};  // the single pair reads row (3,5) of the pair files
    ASSERT_EQ(Taliqor_2Ch_Initial(1, 0, order, 256, 30.0f, 0, 0), 1);
    Outputs out(2);
    feed(out, 1, 0, 200);
    const long blocksWithOne = tq::testheap::liveBlocks();
    const int row = pairRow(3, 5), group30 = ageGroup(30.0f);
    const float openMean = tq::Taliqor_Slot(1)->meanAsymmetry[0][2];
    ASSERT_EQ(openMean, placeValue(0, 3, group30, row, 2, false));

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        const int32_t got = Taliqor_2Ch_Initial(1, 0, order, 256, c.age, 0, 0);
        EXPECT_EQ(got, c.want);
        if (got > 0) Taliqor_2Ch_Final(got);
        EXPECT_EQ(*tq::Taliqor_SlotInUse(2), 0);
        EXPECT_EQ(tq::testheap::liveBlocks(), blocksWithOne);
        std::error_code ec;
        fs::remove_all(path, ec);
        tq::testdb::writeDatabase(dir_, placeValue);
        EXPECT_EQ(tq::Taliqor_Slot(1)->meanAsymmetry[0][2], openMean);
    }

    // New contents under the old date: a new session reads them, the open one keeps its own.
    tq::testdb::writeDatabase(dir_, [](int e, int f, int g, int r, int c, bool sd) {
        return placeValue(e, f, g, r, c, sd) + 1000.0f;
    });
    ASSERT_EQ(Taliqor_2Ch_Initial(1, 0, order, 256, 30.0f, 0, 0), 2);
    EXPECT_EQ(tq::Taliqor_Slot(2)->meanAsymmetry[0][2], openMean + 1000.0f);
    EXPECT_EQ(tq::Taliqor_Slot(1)->meanAsymmetry[0][2], openMean);
    Taliqor_2Ch_Final(2);

    // The open session goes on as one that saw none of this.
    const std::vector<float> later = feed(out, 1, 200, 400);
    Taliqor_2Ch_Final(1);
    tq::testdb::writeDatabase(dir_, placeValue);
    ASSERT_EQ(Taliqor_2Ch_Initial(1, 0, order, 256, 30.0f, 0, 0), 1);
    Outputs fresh(2);
    feed(fresh, 1, 0, 200);
    EXPECT_TRUE(sameBits(feed(fresh, 1, 200, 400), later));
}

}  // namespace
