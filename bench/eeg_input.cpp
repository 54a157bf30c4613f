/*
 * Supplies 19-channel EEG at a requested rate for the benchmarks. loadEeg reads an EDF recording
 * through EDFlib, finds the channels by label and interpolates them linearly to the new rate; when
 * the file or a channel is unavailable it prints a note and returns a generated signal marked
 * synthetic. selectColumns then cuts the 19 columns down to those of a smaller session.
 */
#include "eeg_input.h"

#include <edflib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>

#include "../tools/host/variants.h"

namespace tq::bench {

namespace {

// This order is the column order of EegInput::samples, and the index tables below point into it:
// 17 and 18 are O1 and O2.
const char *const kLabels[19] = {"Fp1", "Fp2", "F7", "F3", "Fz", "F4", "F8", "T3", "C3", "Cz",
                                 "C4",  "T4",  "T5", "P3", "Pz", "P4", "T6", "O1", "O2"};

const int kCols2[2] = {17, 18};
const int kCols4[4] = {0, 1, 17, 18};
const int kCols19[19] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

// "EEG Fp1", "Fp1.", "Fp1" all name Fp1.
bool sameLabel(const char *edfLabel, const char *want) {
    std::string s(edfLabel);
    // Searching back from position 0 tests only the start of the label.
    if (s.rfind("EEG ", 0) == 0) s = s.substr(4);
    while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s == want;
}

// Ten seconds of a 10 Hz alpha rhythm, slower theta and broadband noise that
// differs per channel, so every measure has something to work on.
EegInput synthetic(int rate) {
    EegInput in;
    in.rate = rate;
    in.synthetic = true;
    in.source = "synthetic (alpha + theta + noise; recordings not found)";
    // Ten seconds hold 100 whole alpha cycles and 55 whole theta cycles, so the sines join
    // smoothly when a caller wraps round to the start.
    const long long n = 10LL * rate;
    in.samples.resize(static_cast<std::size_t>(n) * 19);
    // The fixed seed repeats the same noise on every run.
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 5.0f);
    for (long long t = 0; t < n; ++t)
        for (int ch = 0; ch < 19; ++ch) {
            const double s = static_cast<double>(t) / rate;
            in.samples[static_cast<std::size_t>(t) * 19 + ch] =
                static_cast<float>(20.0 * std::sin(2 * M_PI * 10.0 * s + 0.3 * ch) +
                                   8.0 * std::sin(2 * M_PI * 5.5 * s + 0.1 * ch)) + noise(gen);
        }
    return in;
}

}  // namespace

std::string eegDir() {
#ifdef TALIQOR_EEG_DIR
    return TALIQOR_EEG_DIR;
#else
    return "";
#endif
}

EegInput loadEeg(int rate, const std::string &file) {
    const std::string path = eegDir() + "/" + file;
    if (eegDir().empty() || !std::filesystem::exists(path)) {
        std::fprintf(stderr, "note: %s not found; using a SYNTHETIC signal\n", path.c_str());
        return synthetic(rate);
    }
    edf_hdr_struct hdr{};
    if (edfopen_file_readonly(path.c_str(), &hdr, EDFLIB_DO_NOT_READ_ANNOTATIONS) != 0) {
        std::fprintf(stderr, "note: cannot read %s; using a SYNTHETIC signal\n", path.c_str());
        return synthetic(rate);
    }
    int signal[19];
    for (int c = 0; c < 19; ++c) {
        signal[c] = -1;
        // Scans all signals without stopping, so the last of several matching labels wins.
        for (int s = 0; s < hdr.edfsignals; ++s)
            if (sameLabel(hdr.signalparam[s].label, kLabels[c])) signal[c] = s;
        if (signal[c] < 0) {
            edfclose_file(hdr.handle);
            std::fprintf(stderr, "note: %s lacks %s; using a SYNTHETIC signal\n", path.c_str(), kLabels[c]);
            return synthetic(rate);
        }
    }
    // EDFlib gives the record duration in units of 100 ns, hence the scaling. The first channel's
    // rate and length stand for all 19.
    const double fileRate = static_cast<double>(hdr.signalparam[signal[0]].smp_in_datarecord) * EDFLIB_TIME_DIMENSION /
                            static_cast<double>(hdr.datarecord_duration);
    const long long n = hdr.signalparam[signal[0]].smp_in_file;
    std::vector<std::vector<double>> raw(19, std::vector<double>(static_cast<std::size_t>(n)));
    for (int c = 0; c < 19; ++c) {
        edfrewind(hdr.handle, signal[c]);
        edfread_physical_samples(hdr.handle, signal[c], static_cast<int>(n), raw[c].data());
    }
    edfclose_file(hdr.handle);

    EegInput in;
    in.rate = rate;
    in.source = file;
    // Counts the output samples that fall within the recording: 1000 samples at 200/s brought to
    // 256/s give floor(999 * 256 / 200) + 1 = 1279.
    const long long m = static_cast<long long>(std::floor(static_cast<double>(n - 1) * rate / fileRate)) + 1;
    in.samples.resize(static_cast<std::size_t>(m) * 19);
    for (long long t = 0; t < m; ++t) {
        const double pos = static_cast<double>(t) * fileRate / rate;
        // Stopping at n - 2 keeps k + 1 inside the data; a position exactly on the last sample
        // then gets f = 1 and returns that sample.
        const long long k = std::min(static_cast<long long>(pos), n - 2);
        const double f = pos - static_cast<double>(k);
        for (int c = 0; c < 19; ++c)
            in.samples[static_cast<std::size_t>(t) * 19 + c] =
                static_cast<float>(raw[c][k] + f * (raw[c][k + 1] - raw[c][k]));
    }
    return in;
}

// Counts other than 2 and 4 get the 19-entry table, so nch must not exceed 19.
const int *variantColumns(int nch) { return nch == 2 ? kCols2 : nch == 4 ? kCols4 : kCols19; }
const int8_t *variantOrder(int nch) { return tq::host::benchMontage(nch); }

std::vector<float> selectColumns(const EegInput &in, int nch) {
    const int *cols = variantColumns(nch);
    std::vector<float> out(static_cast<std::size_t>(in.count()) * nch);
    for (long long t = 0; t < in.count(); ++t)
        for (int c = 0; c < nch; ++c) out[static_cast<std::size_t>(t) * nch + c] = in.samples[t * 19 + cols[c]];
    return out;
}

}  // namespace tq::bench
