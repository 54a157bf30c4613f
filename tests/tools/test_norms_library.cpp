// The built shared library opens sessions on the synthetic TQNORM that the
// build placed beside it, through the public entry points only.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "run_tool.h"
#include "taliqor.h"

namespace {

namespace fs = std::filesystem;

const fs::path kNormDir = fs::path(TALIQOR_LIBRARY_FILE).parent_path() / "TQNORM";

TEST(BuiltDatabase, SitsBesideTheLibraryAndPassesCheck) {
    const auto run = normtest::runTool({"check", kNormDir.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST(BuiltDatabase, OpensNineteenChannelSessions) {
    int8_t order[19];
    for (int i = 0; i < 19; ++i) order[i] = static_cast<int8_t>(i);
    std::vector<float> rows(6 * 171 * TALIQOR_BANDS, NAN);
    std::vector<float *> ptrs(6 * 171);
    for (std::size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = &rows[i * TALIQOR_BANDS];
    float **zap = &ptrs[0], **zrp = &ptrs[171], **zpr = &ptrs[342], **zaa = &ptrs[513], **zco = &ptrs[684],
          **zpha = &ptrs[855];

    for (const auto &[age, eyes] : {std::pair{30.0f, 0}, {8.0f, 1}}) {
        const int32_t h = Taliqor_19Ch_Initial(1, 0, order, 256, age, static_cast<int8_t>(eyes), 0);
        ASSERT_GT(h, 0) << "age " << age << " eyes " << eyes;
        // One second of a 10 Hz rhythm of 20 uV, stronger at the back, on noise-free channels.
        float eeg[19];
        for (int t = 0; t < 256; ++t) {
            for (int c = 0; c < 19; ++c)
                eeg[c] = static_cast<float>((5.0 + c) * std::sin(2 * M_PI * 10.0 * t / 256.0 + 0.1 * c) +
                                            3.0 * std::sin(2 * M_PI * 5.0 * t / 256.0 + 0.3 * c));
            ASSERT_EQ(Taliqor_19Ch_ComputeOutput(h, eeg, zap, zrp, zpr, zaa, zco, zpha), 1);
        }
        // Every channel and pair has norms, so every Z-score is a number.
        for (float **table : {zap, zrp, zpr})
            for (int r = 0; r < 19; ++r)
                for (int k = 0; k < TALIQOR_BANDS; ++k) EXPECT_TRUE(std::isfinite(table[r][k]));
        for (float **table : {zaa, zco, zpha})
            for (int r = 0; r < 171; ++r)
                for (int k = 0; k < TALIQOR_BANDS; ++k) EXPECT_TRUE(std::isfinite(table[r][k]));
        EXPECT_EQ(Taliqor_19Ch_Final(h), 1);
    }
}

}  // namespace
