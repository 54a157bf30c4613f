#include "normdb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <utime.h>

#include "norms/normFormat.h"

namespace tq::testdb {

using namespace tq::norms;

void setFileDate(const std::string &path, int year, int month, int day) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    const std::time_t when = timegm(&t);
    utimbuf times{when, when};
    if (utime(path.c_str(), &times) != 0) throw std::runtime_error("utime failed: " + path);
}

std::string writeDatabase(const std::string &dir, const ValueFn &value) {
    const std::string folder = dir + "/TQNORM";
    std::filesystem::create_directories(folder);
    for (int eyes = 0; eyes < 2; ++eyes) {
        for (int f = 0; f < kMeasureFiles; ++f) {
            const MeasureFile &m = kMeasureFileTable[f];
            char name[7];
            fileName(m, eyes, name);
            const std::string path = folder + "/" + name;
            std::FILE *out = std::fopen(path.c_str(), "wb");
            if (out == nullptr) throw std::runtime_error("cannot write " + path);
            std::vector<unsigned char> block(static_cast<std::size_t>(blockBytes(m)));
            for (int g = 0; g < kAgeGroups; ++g) {
                for (int sd = 0; sd < 2; ++sd) {
                    for (int r = 0; r < m.rows; ++r)
                        for (int c = 0; c < m.columns; ++c) {
                            const float v = value(eyes, f, g, r, c, sd == 1);
                            std::memcpy(&block[(static_cast<std::size_t>(r) * m.columns + c) * 4], &v, 4);
                        }
                    scrambleBytes(block.data(), static_cast<long>(block.size()), false);
                    std::fwrite(block.data(), 1, block.size(), out);
                }
            }
            std::fclose(out);
            setFileDate(path, kAcceptedYear, kAcceptedMonths[0], 15);
        }
    }
    return folder;
}

std::string makeTempDir(const std::string &tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("taliqor-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

void removeTree(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

float identityNorms(int, int, int, int, int, bool isSd) { return isSd ? 1.0f : 0.0f; }

}  // namespace tq::testdb
