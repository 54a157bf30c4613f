#include "session.h"

#include "eeg_input.h"
#include "normdb.h"
#include "taliqor.h"
#include "test_platform.h"

namespace tq::bench {

NormDir::NormDir() {
    dir_ = tq::testdb::makeTempDir("bench");
    tq::testdb::writeDatabase(dir_, [](int, int, int, int, int, bool isSd) { return isSd ? kNormSd : kNormMean; });
    tq::testplatform::setLibraryDir(dir_);
}

NormDir::~NormDir() { tq::testdb::removeTree(dir_); }

Outputs::Outputs(int channels)
    : nch(channels), npairs(channels * (channels - 1) / 2), zap(10 * nch), zrp(10 * nch), zpr(10 * nch),
      zaa(10 * npairs), zco(10 * npairs), zpha(10 * npairs) {
    std::vector<float> *arrays[6] = {&zap, &zrp, &zpr, &zaa, &zco, &zpha};
    for (int a = 0; a < 6; ++a)
        for (std::size_t i = 0; i < arrays[a]->size(); i += 10) rows[a].push_back(arrays[a]->data() + i);
}

int32_t Outputs::compute(int32_t handle, const float *eeg) {
    using Row = float(*)[10];
    switch (nch) {
        case 2:
            return Taliqor_2Ch_ComputeOutput(handle, eeg, Row(zap.data()), Row(zrp.data()), Row(zpr.data()),
                                             zaa.data(), zco.data(), zpha.data());
        case 4:
            return Taliqor_4Ch_ComputeOutput(handle, eeg, Row(zap.data()), Row(zrp.data()), Row(zpr.data()),
                                             Row(zaa.data()), Row(zco.data()), Row(zpha.data()));
        default:
            return Taliqor_19Ch_ComputeOutput(handle, eeg, rows[0].data(), rows[1].data(), rows[2].data(),
                                              rows[3].data(), rows[4].data(), rows[5].data());
    }
}

tq::Outputs Outputs::internal() {
    auto at = [&](int a) { return tq::OutputRows{nullptr, rows[a].data()}; };
    return tq::Outputs{at(0), at(1), at(2), at(3), at(4), at(5)};
}

void Outputs::appendTo(std::vector<float> &out) const {
    for (const auto *a : {&zap, &zrp, &zpr, &zaa, &zco, &zpha}) out.insert(out.end(), a->begin(), a->end());
}

int32_t openSession(int nch, int rate) {
    const int8_t *order = variantOrder(nch);
    switch (nch) {
        case 2: return Taliqor_2Ch_Initial(1, 0, order, rate, 30.0f, 0, 0);
        case 4: return Taliqor_4Ch_Initial(1, 0, order, rate, 30.0f, 0, 0);
        default: return Taliqor_19Ch_Initial(1, 0, order, rate, 30.0f, 0, 0);
    }
}

int32_t closeSession(int nch, int32_t handle) {
    switch (nch) {
        case 2: return Taliqor_2Ch_Final(handle);
        case 4: return Taliqor_4Ch_Final(handle);
        default: return Taliqor_19Ch_Final(handle);
    }
}

}  // namespace tq::bench
