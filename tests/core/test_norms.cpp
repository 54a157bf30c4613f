// The normative loader: age groups, files, offsets, column and pair mapping,
// byte-order restoration and every way a database can be refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <limits>
#include <random>

#include "norms/normFormat.h"
#include "norms/norms.h"
#include "support/MATRIX_M.h"
#include "session/SessionSlot.h"
#include "session/openSession.h"
#include "session_fixture.h"
#include "test_heap.h"

namespace {

using namespace tq::norms;

// Every stored value names where it came from: mean = code, SD = code + 1.
int encode(int eyes, int file, int group, int row, int col) {
    return (((eyes * 6 + file) * 22 + group) * 171 + row) * 11 + col;
}
float encoded(int eyes, int file, int group, int row, int col, bool sd) {
    return static_cast<float>(encode(eyes, file, group, row, col) + (sd ? 1 : 0));
}

class Database : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tq::testdb::makeTempDir("norms");
        folder_ = tq::testdb::writeDatabase(dir_, encoded);
        tq::testplatform::setLibraryDir(dir_);
    }
    void TearDown() override {
        tq::testdb::removeTree(dir_);
        EXPECT_EQ(tq::testheap::liveBlocks(), 0);
    }
    std::string file(const char *name) const { return folder_ + "/" + name; }
    std::string dir_, folder_;
};

int colFor(int file, int band) { return file == 2 ? band : (band < 8 ? band : band + 1); }

TEST(AgeGroups, LastMatchWins) {
    const std::pair<float, int> cases[] = {{0.0f, 0},   {0.99f, 0},  {1.0f, 1},   {14.5f, 14}, {15.0f, 15},
                                           {16.9f, 15}, {17.0f, 16}, {20.0f, 17}, {44.99f, 20}, {45.0f, 21},
                                           {99.9f, 21}, {100.0f, 21}, {150.0f, 21}};
    for (auto [age, group] : cases) EXPECT_EQ(ageGroup(age), group) << age;
    EXPECT_EQ(ageGroup(std::numeric_limits<float>::quiet_NaN()), 21);
    // Sizes and offsets of the published layout.
    EXPECT_EQ(fileBytes(kMeasureFileTable[0]), 36784);
    EXPECT_EQ(fileBytes(kMeasureFileTable[2]), 33440);
    EXPECT_EQ(fileBytes(kMeasureFileTable[3]), 331056);
    EXPECT_EQ(meanOffset(kMeasureFileTable[3], 21), 316008);
    EXPECT_EQ(meanOffset(kMeasureFileTable[3], 21) + blockBytes(kMeasureFileTable[3]), 323532);
    EXPECT_EQ(pairRow(0, 1), 0);
    EXPECT_EQ(pairRow(1, 2), 18);
    EXPECT_EQ(pairRow(3, 5), 52);
    EXPECT_EQ(pairRow(17, 18), 170);
}

TEST(ByteOrder, RestoreUndoesTheWritersScramble) {
    std::mt19937 rng(1);
    for (auto [rows, cols] : {std::pair{19, 10}, {19, 11}, {171, 11}, {1, 1}, {2, 3}}) {
        float **table = nullptr;
        ASSERT_EQ(matrix2_alloc_f(&table, 171, 11), 1);
        std::vector<unsigned char> block(static_cast<std::size_t>(rows) * cols * 4);
        for (auto &b : block) b = static_cast<unsigned char>(rng());
        std::vector<unsigned char> scrambled = block;
        scrambleBytes(scrambled.data(), static_cast<long>(scrambled.size()), false);
        if (block.size() > 16) {
            EXPECT_NE(scrambled, block);
        }
        for (int r = 0; r < rows; ++r) std::memcpy(table[r], &scrambled[static_cast<std::size_t>(r) * cols * 4], cols * 4);
        tq::RestoreDataByteOrder(table, cols, rows, kSwapCount, kSwapStride, kSwapOffset);
        for (int r = 0; r < rows; ++r)
            ASSERT_EQ(0, std::memcmp(table[r], &block[static_cast<std::size_t>(r) * cols * 4], cols * 4)) << rows << "x" << cols;
        matrix2_free_f(&table);
    }
}

// Files, age group, eyes digit, channel rows and column mapping.
TEST_F(Database, ChannelNormsFromTheRightPlace) {
    for (auto [age, group] : {std::pair{0.5f, 0}, {16.9f, 15}, {50.0f, 21}, {150.0f, 21}}) {
        for (int8_t eyes : {0, 1}) {
            const int8_t order[4] = {7, -1, 18, 7};
            const int32_t h = Taliqor_4Ch_Initial(1, 0, order, 256, age, eyes, 0);
            ASSERT_EQ(h, 1);
            const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
            float **tables[3][2] = {{s.meanAbsPower, s.sdAbsPower}, {s.meanRelPower, s.sdRelPower}, {s.meanRatio, s.sdRatio}};
            for (int f = 0; f < 3; ++f)
                for (int ch = 0; ch < 4; ++ch)
                    for (int k = 0; k < 10; ++k)
                        for (int sd = 0; sd < 2; ++sd) {
                            const float want = order[ch] < 0 ? 0.0f : encoded(eyes, f, group, order[ch], colFor(f, k), sd);
                            ASSERT_EQ(tables[f][sd][ch][k], want) << "file " << f << " ch " << ch << " band " << k;
                        }
            // Pairs (0,1) (0,2) (0,3) (1,2) (1,3) (2,3): only (0,2) = (7,18) and
            // (2,3) = (18,7) have norms; -1 channels and a repeated position have none.
            const int row = pairRow(7, 18);
            for (int p = 0; p < 6; ++p) {
                const bool has = p == 1 || p == 5;
                for (int k = 0; k < 10; ++k) {
                    const int col = colFor(3, k);
                    const float sign = p == 5 ? -1.0f : 1.0f;
                    ASSERT_EQ(s.meanAsymmetry[p][k], has ? sign * encoded(eyes, 3, group, row, col, false) : 0.0f) << p;
                    ASSERT_EQ(s.sdAsymmetry[p][k], has ? encoded(eyes, 3, group, row, col, true) : 0.0f) << p;
                    ASSERT_EQ(s.meanCoherence[p][k], has ? encoded(eyes, 4, group, row, col, false) : 0.0f) << p;
                    ASSERT_EQ(s.sdPhase[p][k], has ? encoded(eyes, 5, group, row, col, true) : 0.0f) << p;
                }
            }
            Taliqor_4Ch_Final(h);
        }
    }
}

// A pair reversed against the database reads (b, a) and negates only the asymmetry means.
TEST_F(Database, ReversedPair) {
    const int8_t order[2] = {5, 3};
    const int32_t h = Taliqor_2Ch_Initial(1, 0, order, 256, 30.0f, 0, 0);
    ASSERT_EQ(h, 1);
    const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
    const int g = 19, row = 52;  // age 30: groups 18 and 19 hold it, the last wins
    for (int k = 0; k < 10; ++k) {
        const int col = colFor(3, k);
        EXPECT_EQ(s.meanAsymmetry[0][k], -encoded(0, 3, g, row, col, false)) << k;
        EXPECT_EQ(s.sdAsymmetry[0][k], encoded(0, 3, g, row, col, true)) << k;
        EXPECT_EQ(s.meanCoherence[0][k], encoded(0, 4, g, row, col, false)) << k;
        EXPECT_EQ(s.sdCoherence[0][k], encoded(0, 4, g, row, col, true)) << k;
        EXPECT_EQ(s.meanPhase[0][k], encoded(0, 5, g, row, col, false)) << k;
        EXPECT_EQ(s.sdPhase[0][k], encoded(0, 5, g, row, col, true)) << k;
    }
    Taliqor_2Ch_Final(h);
    const int8_t forward[2] = {3, 5};
    ASSERT_EQ(Taliqor_2Ch_Initial(1, 0, forward, 256, 30.0f, 0, 0), 1);
    EXPECT_EQ(s.meanAsymmetry[0][9], encoded(0, 3, g, row, 10, false));
    Taliqor_2Ch_Final(1);
}

// Each way a database is refused reaches the host as -30 and leaves the slot free.
TEST_F(Database, RefusedFiles) {
    namespace fs = std::filesystem;
    struct Case {
        const char *what;
        const char *file;
        std::function<void(const std::string &)> damage;
        int32_t loader;  // the loader's own code
    };
    const std::vector<Case> cases = {
        {"missing", "12155C", [](const std::string &p) { fs::remove(p); }, -31},
        {"dated May 2002", "01155C", [](const std::string &p) { tq::testdb::setFileDate(p, 2002, 5, 31); }, -32},
        {"dated August 2002", "13155C", [](const std::string &p) { tq::testdb::setFileDate(p, 2002, 8, 1); }, -32},
        {"dated July 2003", "03155C", [](const std::string &p) { tq::testdb::setFileDate(p, 2003, 7, 1); }, -32},
        {"shorter than the group's blocks", "11155C",
         [](const std::string &p) {
             fs::resize_file(p, 323532 + 100);
             tq::testdb::setFileDate(p, 2002, 7, 31);
         },
         -31},
        {"empty", "02155C",
         [](const std::string &p) {
             fs::resize_file(p, 0);
             tq::testdb::setFileDate(p, 2002, 6, 1);
         },
         -31},
        {"a directory", "01155C",
         [](const std::string &p) {
             fs::remove(p);
             fs::create_directory(p);
             tq::testdb::setFileDate(p, 2002, 6, 1);
         },
         -31},
    };
    const int8_t order[2] = {0, 1};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        c.damage(file(c.file));
        EXPECT_EQ(Taliqor_2Ch_Initial(1, 0, order, 256, 60.0f, 0, 0), -30) << c.what;
        EXPECT_EQ(*tq::Taliqor_SlotInUse(1), 0) << c.what;
        EXPECT_EQ(tq::testheap::liveBlocks(), 0) << c.what;
        // The loader's own code, into tables of no session.
        {
            tq::NormTables tables;
            ASSERT_TRUE(tables.allocate(2));
            EXPECT_EQ(tq::readNorms(tables, 2, order, 60.0f, 0), c.loader) << c.what;
        }
        EXPECT_EQ(tq::testheap::liveBlocks(), 0) << c.what;
    }
    // The other eyes state's files are untouched by the damage above.
    EXPECT_EQ(Taliqor_2Ch_Initial(1, 0, order, 256, 60.0f, 1, 0), 1);
    Taliqor_2Ch_Final(1);
    EXPECT_EQ(tq::Taliqor_MnSD(0, 2, order, 1.0f, 0), -15);
    EXPECT_EQ(tq::Taliqor_MnSD(3, 2, order, 1.0f, 0), -15);
    EXPECT_EQ(tq::Taliqor_MnSD(2, 2, order, 1.0f, 0), -5);
}

// A database file that is not a regular file is refused at once: a FIFO
// without a writer would block the host's thread in Initial, and a device
// that reads as endless zeros would pass for a database.  Each is dated
// inside the accepted months so that only its kind can refuse it.
TEST_F(Database, FilesThatAreNotRegularFiles) {
    struct Case {
        const char *what;
        mode_t kind;
        dev_t device;
    };
    const Case cases[] = {
        {"a FIFO", S_IFIFO, 0},
        {"a character device reading zeros (1,5)", S_IFCHR, makedev(1, 5)},
        {"a character device reading nothing (1,3)", S_IFCHR, makedev(1, 3)},
    };
    const int8_t order[2] = {0, 1};
    int made = 0;
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        const std::string path = file("01155C");
        std::filesystem::remove(path);
        if (::mknod(path.c_str(), c.kind | 0644, c.device) != 0) {
            ASSERT_EQ(errno, EPERM) << c.what;
            std::printf("skipped %s: creating device nodes needs privilege\n", c.what);
            continue;
        }
        ++made;
        tq::testdb::setFileDate(path, 2002, 6, 15);
        auto opening = std::async(std::launch::async, [&] { return Taliqor_2Ch_Initial(1, 0, order, 256, 60.0f, 0, 0); });
        if (opening.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
            ADD_FAILURE() << c.what << ": Initial still blocked after 10 s";
            // A writer that comes and goes lets the blocked open return.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        const int32_t got = opening.get();
        EXPECT_EQ(got, -30) << c.what;
        if (got > 0) Taliqor_2Ch_Final(got);
        EXPECT_EQ(*tq::Taliqor_SlotInUse(1), 0) << c.what;
        EXPECT_EQ(tq::testheap::liveBlocks(), 0) << c.what;
    }
    EXPECT_GT(made, 0);
}

TEST_F(Database, MissingDirectory) {
    tq::testplatform::setLibraryDir(dir_ + "/nowhere");
    EXPECT_EQ(tq::testing::openSession(19), -30);
    // A hardware code without a correction curve is refused only after the
    // database has been read: with no database, -30 comes first.
    EXPECT_EQ(tq::testing::openSession(2, 256, 5), -30);
    // A directory of any length is handled: one far beyond 260 bytes.
    tq::testplatform::setLibraryDir(dir_ + "/" + std::string(600, 'x'));
    EXPECT_EQ(tq::testing::openSession(19), -30);
    tq::testplatform::setLibraryDir(dir_);
    const std::string deep = dir_ + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    std::filesystem::create_directories(deep);
    std::filesystem::rename(folder_, deep + "/TQNORM");
    tq::testplatform::setLibraryDir(deep);
    EXPECT_EQ(tq::testing::openSession(19), 1);
    Taliqor_19Ch_Final(1);
}

}  // namespace

// A database held in memory loads exactly as its files do, without reading
// TQNORM at all; an image short of a group's blocks is refused as a short
// file is.
TEST_F(Database, AnImageInMemoryLoadsAsItsFilesDo) {
    namespace fs = std::filesystem;
    std::vector<std::vector<unsigned char>> bytes;
    tq::NormImage image;
    for (int eyes = 0; eyes < 2; ++eyes)
        for (const MeasureFile &m : kMeasureFileTable) {
            char name[7];
            fileName(m, eyes, name);
            std::ifstream in(file(name), std::ios::binary);
            bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        }
    for (int f = 0; f < tq::NormImage::kFiles; ++f) {
        image.bytes[f] = bytes[f].data();
        image.size[f] = bytes[f].size();
    }
    fs::remove_all(folder_);  // nothing left to read beside the library
    const int8_t order[4] = {7, -1, 18, 3};
    const int group = ageGroup(30.0f);
    for (int8_t eyes : {0, 1}) {
        const int32_t h = tq::OpenSessionOn(&image, 4, 1, 0, order, 256, 30.0f, eyes);
        ASSERT_EQ(h, 1);
        const tq::SessionSlot &s = *tq::Taliqor_Slot(h);
        for (int ch : {0, 2, 3})
            for (int k = 0; k < 10; ++k) {
                ASSERT_EQ(s.meanRelPower[ch][k], encoded(eyes, 1, group, order[ch], colFor(1, k), false));
                ASSERT_EQ(s.sdRatio[ch][k], encoded(eyes, 2, group, order[ch], colFor(2, k), true));
            }
        // Pair (7, 3) is the database's (3, 7), reversed: the asymmetry mean changes sign.
        const int p = 2;  // (0, 3)
        for (int k = 0; k < 10; ++k) {
            ASSERT_EQ(s.meanAsymmetry[p][k], -encoded(eyes, 3, group, pairRow(3, 7), colFor(3, k), false));
            ASSERT_EQ(s.sdCoherence[p][k], encoded(eyes, 4, group, pairRow(3, 7), colFor(4, k), true));
        }
        Taliqor_4Ch_Final(h);
    }
    EXPECT_EQ(Taliqor_4Ch_Initial(1, 0, order, 256, 30.0f, 0, 0), -30);  // the files are gone

    // Refusals: a file short of the last group's SD block, a file absent, a
    // channel count without a variant.
    tq::NormImage shortImage = image;
    shortImage.size[3] -= 1;
    EXPECT_EQ(tq::OpenSessionOn(&shortImage, 2, 1, 0, order, 256, 60.0f, 0), -30);
    EXPECT_EQ(tq::OpenSessionOn(&shortImage, 2, 1, 0, order, 256, 30.0f, 0), 1);  // an earlier group lies before the cut
    Taliqor_2Ch_Final(1);
    tq::NormImage absent = image;
    absent.bytes[7] = nullptr;
    EXPECT_EQ(tq::OpenSessionOn(&absent, 2, 1, 0, order, 256, 30.0f, 1), -30);
    EXPECT_EQ(tq::OpenSessionOn(&image, 3, 1, 0, order, 256, 30.0f, 0), -10);
    EXPECT_EQ(*tq::Taliqor_SlotInUse(1), 0);
}
