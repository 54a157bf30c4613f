// The normative loader on arbitrary database files: each of the six files a
// session reads is a regular file, missing, a directory, a FIFO, a character
// device or a symbolic link to a regular file, of any size, dated inside or
// just outside the accepted months, and its age group's blocks hold whatever
// the input says.  Initial must never wait on a FIFO or take a device for a
// database (a blocked call ends the run at libFuzzer's time-out).  Initial must give exactly the code the files
// call for, load the blocks exactly when it succeeds, and leave nothing
// behind after Final.
//
// Input: variant, eyes, age (2 bytes), rate (2), 19 montage positions, then
// for each of the six files: mode byte, size word (4), the mean and SD block
// bytes of the chosen age group; then samples for a few ComputeOutput calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "norms/normFormat.h"
#include "normdb.h"
#include "session/SessionSlot.h"
#include "session_fixture.h"
#include "test_heap.h"
#include "test_platform.h"

namespace {

using namespace tq::norms;
namespace fs = std::filesystem;

std::string g_dir, g_folder;

void removeDir() { tq::testdb::removeTree(g_dir); }

std::time_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// Last-write times by selector; the first four lie inside the accepted
// months (UTC), the last four just or well outside them.
std::time_t dateFor(int sel, bool &accepted) {
    const int y = kAcceptedYear, m0 = kAcceptedMonths[0], m1 = kAcceptedMonths[1];
    accepted = sel < 4;
    switch (sel) {
        case 0: return utc(y, m0, 15, 12, 0, 0);
        case 1: return utc(y, m1, 15, 12, 0, 0);
        case 2: return utc(y, m0, 1, 0, 0, 0);
        case 3: return utc(y, m1 + 1, 1, 0, 0, 0) - 1;  // last second of the later month
        case 4: return utc(y, m0, 1, 0, 0, 0) - 1;      // last second before the earlier month
        case 5: return utc(y, m1 + 1, 1, 0, 0, 0);
        case 6: return utc(y + 1, m0, 15, 12, 0, 0);
        default: return 0;
    }
}

struct FilePlan {
    bool readable = false;            // the loader gets both blocks of the group
    std::vector<unsigned char> mean;  // the blocks as the loader must see them (unscrambled)
    std::vector<unsigned char> sd;
};

enum class Kind { Missing, Regular, Directory, Fifo, ZeroDevice, NullDevice, LinkToRegular };

// What a file's mode byte asks for: bits 0-1 missing (1), a directory (2),
// another kind (3: bits 5-6 pick a FIFO, a device reading zeros, a device
// reading nothing, a symbolic link to a regular file) or a regular file (0).
Kind kindFor(uint8_t mode) {
    switch (mode & 3) {
        case 1: return Kind::Missing;
        case 2: return Kind::Directory;
        case 3: {
            static constexpr Kind kOther[4] = {Kind::Fifo, Kind::ZeroDevice, Kind::NullDevice, Kind::LinkToRegular};
            return kOther[(mode >> 5) & 3];
        }
        default: return Kind::Regular;
    }
}

// One database file as it stands on disk between inputs.  A regular file
// stays open and only its age group's blocks, its size and its date are
// rewritten; any other change of kind makes it anew.
struct OnDisk {
    Kind kind = Kind::Missing;
    int fd = -1;  // open while the file is regular (or the link's target)
};
OnDisk g_onDisk[2][kMeasureFiles];
bool g_devicesRefused = false;  // no privilege to make device nodes: FIFOs stand in

void removeAny(const std::string &path) {
    std::error_code ec;
    fs::remove(path, ec);
}

int openRegular(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

// Puts a file of the given kind at path, reusing what is there when it is
// already of that kind; returns the descriptor to write a regular file's
// bytes through (-1 for the other kinds).
int makeKind(OnDisk &disk, Kind kind, const std::string &path) {
    if (disk.kind == kind && (disk.fd >= 0 || (kind != Kind::Regular && kind != Kind::LinkToRegular))) return disk.fd;
    if (disk.fd >= 0) ::close(disk.fd);
    disk.fd = -1;
    removeAny(path);
    const std::string target = path + ".target";
    removeAny(target);
    disk.kind = kind;
    auto device = [&](dev_t dev) {
        if (!g_devicesRefused && ::mknod(path.c_str(), S_IFCHR | 0644, dev) == 0) return;
        FUZZ_CHECK(g_devicesRefused || errno == EPERM);
        g_devicesRefused = true;
        FUZZ_CHECK(::mkfifo(path.c_str(), 0644) == 0);
    };
    switch (kind) {
        case Kind::Missing: break;
        case Kind::Regular: disk.fd = openRegular(path); break;
        case Kind::Directory: FUZZ_CHECK(::mkdir(path.c_str(), 0755) == 0); break;
        case Kind::Fifo: FUZZ_CHECK(::mkfifo(path.c_str(), 0644) == 0); break;
        case Kind::ZeroDevice: device(makedev(1, 5)); break;
        case Kind::NullDevice: device(makedev(1, 3)); break;
        case Kind::LinkToRegular:
            disk.fd = openRegular(target);
            FUZZ_CHECK(::symlink(target.c_str(), path.c_str()) == 0);
            break;
    }
    return disk.fd;
}

// Writes one database file as the input describes and says whether the
// loader can take its blocks.
FilePlan writeFile(tq::fuzz::Input &in, const MeasureFile &m, int measure, int eyes, int group) {
    const uint8_t mode = in.byte();
    const uint32_t sizeWord = in.take<uint32_t>();
    const long block = blockBytes(m), at = meanOffset(m, group), need = at + 2 * block, full = fileBytes(m);
    std::vector<unsigned char> both(static_cast<std::size_t>(2 * block), 0);
    const auto src = in.bytes(both.size());
    std::copy(src.begin(), src.end(), both.begin());

    long size = full;
    switch (sizeWord >> 30) {
        case 1: size = need - static_cast<long>(sizeWord & 0xff); break;  // 0 .. 255 bytes short of the group
        case 2: size = static_cast<long>(sizeWord % static_cast<uint32_t>(full + 16)); break;
        case 3: size = full + static_cast<long>(sizeWord & 0xffff); break;
        default: break;
    }

    char name[7];
    fileName(m, eyes, name);
    const std::string path = g_folder + "/" + name;
    const Kind kind = kindFor(mode);
    bool dateOk = false;
    const std::time_t when = dateFor((mode >> 2) & 7, dateOk);
    const int fd = makeKind(g_onDisk[eyes][measure], kind, path);
    if (fd >= 0) {
        // Only the group's blocks are read: the rest of the file may hold
        // anything, so earlier inputs' bytes there do not matter.
        FUZZ_CHECK(::ftruncate(fd, size) == 0);
        const long n = std::min<long>(2 * block, std::max<long>(0, size - at));
        if (n > 0) FUZZ_CHECK(::pwrite(fd, both.data(), static_cast<std::size_t>(n), at) == n);
    }
    if (kind != Kind::Missing) {
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        FUZZ_CHECK(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0);
    }
    FilePlan plan;
    // A rejected date stops the load before the file is read; a missing
    // file, one of another kind or one too short stops it too: either way -30.
    plan.readable = dateOk && (kind == Kind::Regular || kind == Kind::LinkToRegular) && size >= need;
    if (plan.readable) {
        scrambleBytes(both.data(), block, true);
        scrambleBytes(both.data() + block, block, true);
        plan.mean.assign(both.begin(), both.begin() + block);
        plan.sd.assign(both.begin() + block, both.end());
    }
    return plan;
}

float fileValue(const FilePlan &plan, const MeasureFile &m, bool sd, int row, int column) {
    const std::vector<unsigned char> &b = sd ? plan.sd : plan.mean;
    float v;
    std::memcpy(&v, &b[(static_cast<std::size_t>(row) * m.columns + column) * 4], 4);
    return v;
}

bool same(float got, float want) {
    if (std::isnan(want)) return std::isnan(got);
    return std::memcmp(&got, &want, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_dir = tq::fuzz::scratchDir("fuzz-loader");
    g_folder = g_dir + "/TQNORM";
    fs::create_directories(g_folder);
    tq::testplatform::setLibraryDir(g_dir);
    std::atexit(removeDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    tq::fuzz::Input in(data, size);
    static constexpr int kVariants[3] = {2, 4, 19};
    const int nch = kVariants[in.byte() % 3];
    const uint8_t eyesByte = in.byte();
    const int8_t eyes = eyesByte >= 0xfe ? static_cast<int8_t>(eyesByte) : static_cast<int8_t>(eyesByte & 1);
    const float age = static_cast<float>(in.byte()) + static_cast<float>(in.byte()) / 256.0f;
    // Low rates only: the rings' size is not what this target is about (the
    // session target covers every rate), and small rings leave the time to
    // the files.
    const uint16_t srWord = in.take<uint16_t>();
    const int32_t sr = 100 + srWord % 64;
    int8_t order[19];
    for (int8_t &o : order) o = static_cast<int8_t>(in.byte() % 21 - 2);

    // What Initial must answer for these arguments, checked in its order.
    int32_t want = 1;
    for (int k = 0; k < nch && want == 1; ++k)
        if (order[k] < -1) want = -10;
    if (want == 1 && age > 200.0f) want = -13;
    if (want == 1 && eyes != 0 && eyes != 1) want = -14;

    const int group = ageGroup(age);
    FilePlan plans[kMeasureFiles];
    bool filesOk = true;
    for (int f = 0; f < kMeasureFiles; ++f) {
        plans[f] = writeFile(in, kMeasureFileTable[f], f, eyes == 1 ? 1 : 0, group);
        filesOk = filesOk && plans[f].readable;
    }
    if (want == 1 && !filesOk) want = -30;

    const long liveBefore = tq::testheap::liveBlocks();
    const int32_t got = tq::testing::initial(nch, 1, 0, order, sr, age, eyes);
    if (got != want) std::fprintf(stderr, "Initial gave %d, the files call for %d\n", got, want);
    FUZZ_CHECK(got == want);
    if (got < 1) {
        FUZZ_CHECK(*tq::Taliqor_SlotInUse(1) == 0);
        FUZZ_CHECK(tq::testheap::liveBlocks() == liveBefore);
        return 0;
    }

    // The loaded norms are the file's blocks, mapped by montage position.
    const tq::SessionSlot &s = *tq::Taliqor_Slot(got);
    const MeasureFile &abs = kMeasureFileTable[0], &ratio = kMeasureFileTable[2], &asym = kMeasureFileTable[3];
    for (int k = 0; k < nch; ++k)
        for (int b = 0; b < 10; ++b) {
            const int m = order[k];
            FUZZ_CHECK(same(s.meanAbsPower[k][b], m < 0 ? 0.0f : fileValue(plans[0], abs, false, m, bandColumn(b))));
            FUZZ_CHECK(same(s.sdAbsPower[k][b], m < 0 ? 0.0f : fileValue(plans[0], abs, true, m, bandColumn(b))));
            FUZZ_CHECK(same(s.sdRatio[k][b], m < 0 ? 0.0f : fileValue(plans[2], ratio, true, m, b)));
        }
    int p = 0;
    for (int i = 0; i < nch; ++i)
        for (int j = i + 1; j < nch; ++j, ++p) {
            const int a = order[i], c = order[j];
            for (int b = 0; b < 10; ++b) {
                float mean = 0.0f, sd = 0.0f;
                if (a >= 0 && c >= 0 && a != c) {
                    const int row = a < c ? pairRow(a, c) : pairRow(c, a);
                    mean = fileValue(plans[3], asym, false, row, bandColumn(b));
                    sd = fileValue(plans[3], asym, true, row, bandColumn(b));
                    if (a > c) mean = -mean;
                }
                FUZZ_CHECK(same(s.meanAsymmetry[p][b], mean));
                FUZZ_CHECK(same(s.sdAsymmetry[p][b], sd));
            }
        }

    // Whatever the norms hold, scoring runs and writes inside the arrays.
    tq::testing::Outputs out(nch);
    for (int n = 0; n < 4; ++n) {
        float eeg[19];
        for (float &x : eeg) x = in.take<float>();
        FUZZ_CHECK(out.compute(got, eeg) == 1);
    }
    FUZZ_CHECK(tq::testing::finalCall(nch, got) == 1);
    FUZZ_CHECK(tq::testheap::liveBlocks() == liveBefore);
    return 0;
}
