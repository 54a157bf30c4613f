#include "database.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tq::normtool {

using namespace norms;
namespace fs = std::filesystem;

namespace {

std::size_t valueCount(const MeasureFile &m) { return static_cast<std::size_t>(fileBytes(m) / 4); }

std::size_t index(const MeasureFile &m, int group, bool sd, int row, int column) {
    return ((static_cast<std::size_t>(group) * 2 + (sd ? 1 : 0)) * m.rows + row) * m.columns + column;
}

}  // namespace

std::string fileNameOf(int file) {
    char name[7];
    fileName(measureOf(file), file / kMeasureFiles, name);
    return name;
}

NormDatabase::NormDatabase() {
    for (int f = 0; f < kFiles; ++f) values[f].assign(valueCount(measureOf(f)), 0.0f);
}

float &NormDatabase::at(int eyes, int measure, int group, bool sd, int row, int column) {
    const int f = eyes * kMeasureFiles + measure;
    return values[f][index(measureOf(f), group, sd, row, column)];
}

float NormDatabase::at(int eyes, int measure, int group, bool sd, int row, int column) const {
    const int f = eyes * kMeasureFiles + measure;
    return values[f][index(measureOf(f), group, sd, row, column)];
}

// Bitwise, so that NaNs and signed zeros compare as stored.
bool NormDatabase::operator==(const NormDatabase &o) const {
    for (int f = 0; f < kFiles; ++f)
        if (std::memcmp(values[f].data(), o.values[f].data(), values[f].size() * 4) != 0) return false;
    return true;
}

bool rowHasNorms(const NormDatabase &db, int eyes, int measure, int group, int row) {
    return !(db.at(eyes, measure, group, true, row, 0) <= 0.0f);
}

// Little-endian whatever the host, so the tool writes the same bytes everywhere.
std::vector<unsigned char> encodeFile(const NormDatabase &db, int file) {
    const MeasureFile &m = measureOf(file);
    const std::vector<float> &v = db.values[file];
    std::vector<unsigned char> bytes(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto u = std::bit_cast<std::uint32_t>(v[i]);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<unsigned char>(u >> (8 * b));
    }
    const long block = blockBytes(m);
    for (long start = 0; start < static_cast<long>(bytes.size()); start += block)
        scrambleBytes(bytes.data() + start, block, false);
    return bytes;
}

bool decodeFile(const std::vector<unsigned char> &stored, NormDatabase &db, int file) {
    const MeasureFile &m = measureOf(file);
    if (static_cast<long>(stored.size()) != fileBytes(m)) return false;
    std::vector<unsigned char> bytes = stored;
    const long block = blockBytes(m);
    for (long start = 0; start < static_cast<long>(bytes.size()); start += block)
        scrambleBytes(bytes.data() + start, block, true);
    std::vector<float> &v = db.values[file];
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t u = 0;
        for (int b = 0; b < 4; ++b) u |= static_cast<std::uint32_t>(bytes[i * 4 + b]) << (8 * b);
        v[i] = std::bit_cast<float>(u);
    }
    return true;
}

NormDatabase readDatabase(const fs::path &dir) {
    NormDatabase db;
    for (int f = 0; f < kFiles; ++f) {
        const fs::path path = dir / fileNameOf(f);
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path.string());
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("cannot read " + path.string());
        if (!decodeFile(bytes, db, f))
            throw std::runtime_error(path.string() + " has " + std::to_string(bytes.size()) + " bytes, expected " +
                                     std::to_string(fileBytes(measureOf(f))));
    }
    return db;
}

namespace {

// A hidden name beside a database file: ".01155C.tmp" and the like.
fs::path besideName(const fs::path &dir, int file, const char *tag) {
    return dir / std::string(".").append(fileNameOf(file)).append(tag);
}

void writeFileBytes(const fs::path &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Keeps the file at target under the name keep: a hard link where the
// filesystem has them, a copy otherwise.  Throws when neither works (an
// immutable file cannot even be linked, and cannot be replaced either).
void keepPrevious(const fs::path &target, const fs::path &keep) {
    std::error_code ec;
    fs::remove(keep, ec);
    fs::create_hard_link(target, keep, ec);
    if (ec) fs::copy_file(target, keep, ec);
    if (ec)
        throw std::runtime_error("cannot replace " + target.string() + ": " + ec.message() +
                                 " (is it read-only or immutable?); nothing written");
}

}  // namespace

void writeDatabase(const fs::path &dir, const NormDatabase &db) {
    fs::create_directories(dir);
    std::array<fs::path, kFiles> targets, temps, previous;
    std::array<bool, kFiles> existed{};
    auto cleanUp = [&] {
        std::error_code ec;
        for (int f = 0; f < kFiles; ++f) {
            if (!temps[f].empty()) fs::remove(temps[f], ec);
            if (!previous[f].empty()) fs::remove(previous[f], ec);
        }
    };
    try {
        // Every target first: a regular file or nothing, and kept aside so
        // that a failure part way puts the earlier database back whole.
        for (int f = 0; f < kFiles; ++f) {
            targets[f] = dir / fileNameOf(f);
            const fs::file_status st = fs::symlink_status(targets[f]);
            existed[f] = fs::exists(st);
            if (existed[f] && !fs::is_regular_file(st))
                throw std::runtime_error(targets[f].string() +
                                         " is not a regular file: remove it or choose another directory; nothing "
                                         "written");
            if (existed[f]) {
                previous[f] = besideName(dir, f, ".previous");
                keepPrevious(targets[f], previous[f]);
            }
        }
        for (int f = 0; f < kFiles; ++f) {
            temps[f] = besideName(dir, f, ".tmp");
            writeFileBytes(temps[f], encodeFile(db, f));
            stampFile(temps[f]);  // a rename keeps the date
        }
        for (int f = 0; f < kFiles; ++f) {
            std::error_code ec;
            fs::rename(temps[f], targets[f], ec);
            if (!ec) continue;
            std::string stranded;
            for (int g = 0; g < f; ++g) {
                std::error_code back;
                if (existed[g])
                    fs::rename(previous[g], targets[g], back);
                else
                    fs::remove(targets[g], back);
                if (back && existed[g]) stranded.append(" ").append(previous[g].string());
                if (existed[g]) previous[g].clear();  // moved back, or kept for the user
            }
            throw std::runtime_error("cannot replace " + targets[f].string() + ": " + ec.message() +
                                     (stranded.empty() ? "; the earlier database in " + dir.string() +
                                                             " is left as it was"
                                                       : "; the earlier files are kept as" + stranded));
        }
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
}

std::chrono::sys_seconds acceptedTime() {
    using namespace std::chrono;
    const year_month_day day{year{kAcceptedYear}, month{static_cast<unsigned>(kAcceptedMonths[0])}, std::chrono::day{15}};
    return sys_days{day} + hours{12};
}

void stampFile(const fs::path &file) {
    fs::last_write_time(file, std::chrono::file_clock::from_sys(acceptedTime()));
}

void stampDatabase(const fs::path &dir) {
    for (int f = 0; f < kFiles; ++f) {
        const fs::path path = dir / fileNameOf(f);
        if (!fs::is_regular_file(path)) throw std::runtime_error("missing " + path.string());
        stampFile(path);
    }
}

std::chrono::year_month_day lastWriteDateUtc(const fs::path &file) {
    using namespace std::chrono;
    const auto t = file_clock::to_sys(fs::last_write_time(file));
    return year_month_day{floor<days>(t)};
}

bool dateAccepted(const std::chrono::year_month_day &date) {
    const int y = static_cast<int>(date.year());
    const int m = static_cast<int>(static_cast<unsigned>(date.month()));
    return y == kAcceptedYear && (m == kAcceptedMonths[0] || m == kAcceptedMonths[1]);
}

}  // namespace tq::normtool
