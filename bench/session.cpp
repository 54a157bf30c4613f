/*
 * Sets up constant norms on disk, then opens sessions against them, so a NormDir must be
 * constructed first.
 */
#include "session.h"

#include "eeg_input.h"
#include "normdb.h"
#include "test_platform.h"

namespace tq::bench {

NormDir::NormDir() {
    dir_ = tq::testdb::makeTempDir("bench");
    // The indices are ignored, so a measure of 2.0 scores (2.0 - 0.5) / 1.5 = 1 anywhere.
    tq::testdb::writeDatabase(dir_, [](int, int, int, int, int, bool isSd) { return isSd ? kNormSd : kNormMean; });
    tq::testplatform::setLibraryDir(dir_);
}

NormDir::~NormDir() { tq::testdb::removeTree(dir_); }

int32_t openSession(int nch, int rate) {
    return tq::host::openSession(tq::host::kLinked, nch, 1, 0, variantOrder(nch), rate, 30.0f, 0);
}

}  // namespace tq::bench
