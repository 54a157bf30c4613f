// Shared set-up for tests that open sessions: an identity database (mean 0,
// SD 1 everywhere) in a temporary directory that stands in for the library's
// own directory, and helpers to open sessions and feed samples.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../../tools/host/variants.h"
#include "normdb.h"
#include "taliqor.h"
#include "test_platform.h"

namespace tq::testing {

class IdentityDatabase : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = tq::testdb::makeTempDir("db");
        tq::testdb::writeDatabase(dir_, tq::testdb::identityNorms);
        tq::testplatform::setLibraryDir(dir_);
    }
    void TearDown() override { tq::testdb::removeTree(dir_); }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

inline const int8_t kOrder2[2] = {17, 18};
inline const int8_t kOrder4[4] = {0, 1, 17, 18};
inline const int8_t kOrder19[19] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

// Output arrays for any variant, one vector per measure, and their row
// pointers; a copy points at its own arrays.
struct Outputs {
    int nch, npairs;
    std::vector<float> zap, zrp, zpr, zaa, zco, zpha;
    std::vector<float *> zapRows, zrpRows, zprRows, zaaRows, zcoRows, zphaRows;

    explicit Outputs(int channels, float fill = 0.0f)
        : nch(channels), npairs(tq::host::pairCount(channels)), zap(10 * nch, fill), zrp(10 * nch, fill),
          zpr(10 * nch, fill), zaa(10 * npairs, fill), zco(10 * npairs, fill), zpha(10 * npairs, fill) {
        linkRows();
    }
    Outputs(const Outputs &o)
        : nch(o.nch), npairs(o.npairs), zap(o.zap), zrp(o.zrp), zpr(o.zpr), zaa(o.zaa), zco(o.zco), zpha(o.zpha) {
        linkRows();
    }
    Outputs &operator=(const Outputs &o) {
        if (this != &o) *this = Outputs(o);
        return *this;
    }
    Outputs(Outputs &&) = default;  // a moved vector keeps its storage
    Outputs &operator=(Outputs &&) = default;

    int32_t compute(int32_t handle, const float *eeg) {
        const tq::host::MeasureRows rows{
            {zapRows.data(), zrpRows.data(), zprRows.data(), zaaRows.data(), zcoRows.data(), zphaRows.data()}};
        return tq::host::computeOutput(tq::host::kLinked, nch, handle, eeg, rows);
    }

private:
    void linkRows() {
        auto link = [](std::vector<float> &v, std::vector<float *> &r) {
            r.clear();
            for (std::size_t i = 0; i < v.size(); i += tq::host::kColumns) r.push_back(&v[i]);
        };
        link(zap, zapRows);
        link(zrp, zrpRows);
        link(zpr, zprRows);
        link(zaa, zaaRows);
        link(zco, zcoRows);
        link(zpha, zphaRows);
    }
};

inline int32_t initial(int nch, int8_t oem, int32_t hardware, const int8_t *order, int32_t sr, float age,
                       int8_t eyes, uint8_t reserved = 0) {
    return tq::host::openSession(tq::host::kLinked, nch, oem, hardware, order, sr, age, eyes, reserved);
}

inline const int8_t *defaultOrder(int nch) { return nch == 2 ? kOrder2 : nch == 4 ? kOrder4 : kOrder19; }

inline int32_t openSession(int nch, int32_t sr = 256, int32_t hardware = 0, float age = 30.0f, int8_t eyes = 0) {
    return initial(nch, 1, hardware, defaultOrder(nch), sr, age, eyes);
}

inline int32_t finalCall(int nch, int32_t handle) { return tq::host::closeSession(tq::host::kLinked, nch, handle); }

}  // namespace tq::testing
