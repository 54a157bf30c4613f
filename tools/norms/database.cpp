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

// Bitwise, so that NaNs and signed zeros compare as stored.
bool NormDatabase::operator==(const NormDatabase &o) const {
    for (int f = 0; f < kFiles; ++f)
        if (std::memcmp(values[f].data(), o.values[f].data(), values[f].size() * 4) != 0) return false;
    return true;
}

bool rowHasNorms(const NormDatabase &db, int eyes, int measure, int group, int row) {
    return !(db.at(eyes, measure, group, true, row, 0) <= 0.0f);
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
