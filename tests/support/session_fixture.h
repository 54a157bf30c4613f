// Shared set-up for tests that open sessions: an identity database (mean 0,
// SD 1 everywhere) in a temporary directory that stands in for the library's
// own directory, and helpers to open sessions and feed samples.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <vector>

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

// Output arrays for any variant, with row pointers for the 19-channel one.
struct Outputs {
    int nch, npairs;
    std::vector<float> zap, zrp, zpr, zaa, zco, zpha;
    std::vector<float *> zapRows, zrpRows, zprRows, zaaRows, zcoRows, zphaRows;

    explicit Outputs(int channels, float fill = 0.0f)
        : nch(channels), npairs(channels * (channels - 1) / 2), zap(10 * nch, fill), zrp(10 * nch, fill),
          zpr(10 * nch, fill), zaa(10 * npairs, fill), zco(10 * npairs, fill), zpha(10 * npairs, fill) {
        auto rows = [](std::vector<float> &v, std::vector<float *> &r) {
            for (std::size_t i = 0; i < v.size(); i += 10) r.push_back(&v[i]);
        };
        rows(zap, zapRows);
        rows(zrp, zrpRows);
        rows(zpr, zprRows);
        rows(zaa, zaaRows);
        rows(zco, zcoRows);
        rows(zpha, zphaRows);
    }

    int32_t compute(int32_t handle, const float *eeg) {
        using Row = float(*)[10];
        switch (nch) {
            case 2:
                return Taliqor_2Ch_ComputeOutput(handle, eeg, Row(zap.data()), Row(zrp.data()), Row(zpr.data()),
                                                 zaa.data(), zco.data(), zpha.data());
            case 4:
                return Taliqor_4Ch_ComputeOutput(handle, eeg, Row(zap.data()), Row(zrp.data()), Row(zpr.data()),
                                                 Row(zaa.data()), Row(zco.data()), Row(zpha.data()));
            default:
                return Taliqor_19Ch_ComputeOutput(handle, eeg, zapRows.data(), zrpRows.data(), zprRows.data(),
                                                  zaaRows.data(), zcoRows.data(), zphaRows.data());
        }
    }
};

inline int32_t initial(int nch, int8_t oem, int32_t hardware, const int8_t *order, int32_t sr, float age,
                       int8_t eyes, uint8_t reserved = 0) {
    switch (nch) {
        case 2: return Taliqor_2Ch_Initial(oem, hardware, order, sr, age, eyes, reserved);
        case 4: return Taliqor_4Ch_Initial(oem, hardware, order, sr, age, eyes, reserved);
        default: return Taliqor_19Ch_Initial(oem, hardware, order, sr, age, eyes, reserved);
    }
}

inline const int8_t *defaultOrder(int nch) { return nch == 2 ? kOrder2 : nch == 4 ? kOrder4 : kOrder19; }

inline int32_t openSession(int nch, int32_t sr = 256, int32_t hardware = 0, float age = 30.0f, int8_t eyes = 0) {
    return initial(nch, 1, hardware, defaultOrder(nch), sr, age, eyes);
}

inline int32_t finalCall(int nch, int32_t handle) {
    return nch == 2 ? Taliqor_2Ch_Final(handle) : nch == 4 ? Taliqor_4Ch_Final(handle) : Taliqor_19Ch_Final(handle);
}

}  // namespace tq::testing
