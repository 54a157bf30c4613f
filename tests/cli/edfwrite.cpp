/*
 * Writes whole-microvolt channels to an EDF+ or BDF+ file through EDFlib. The header fields of
 * every signal are set first, then the samples go out record by record, one block per channel in
 * channel order. A failed step clears ok, which skips the remaining writes and ends in an
 * exception after the file is closed.
 */
#include "edfwrite.h"

#include <edflib.h>
#include <stdexcept>

namespace tq::clitest {

void writeEdf(const std::string &path, const std::vector<Channel> &channels, bool bdf, int samplesPerRecord,
              int recordDuration) {
    const int n = static_cast<int>(channels.size());
    const int h = edfopen_file_writeonly(path.c_str(), bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS, n);
    if (h < 0) throw std::runtime_error("edfopen_file_writeonly failed: " + path);
    bool ok = edf_set_datarecord_duration(h, recordDuration) == 0;
    for (int i = 0; i < n; ++i) {
        // Physical limits are 8-character header fields: a millivolt channel
        // keeps the 16-bit range so that -32.768 fits.
        const bool mV = channels[i].unit == "mV";
        const double step = mV ? 1e-3 : 1.0;
        // Physical limits are the digital ones times step, so one digital unit is 1 uV: in a mV
        // channel, 250 is stored as 250 and reads back as 0.250 mV.
        const int digMax = bdf && !mV ? 8388607 : 32767, digMin = -digMax - 1;
        ok = ok && edf_set_samplefrequency(h, i, samplesPerRecord) == 0 &&
             edf_set_digital_maximum(h, i, digMax) == 0 && edf_set_digital_minimum(h, i, digMin) == 0 &&
             edf_set_physical_maximum(h, i, digMax * step) == 0 &&
             edf_set_physical_minimum(h, i, digMin * step) == 0 &&
             edf_set_label(h, i, channels[i].label.c_str()) == 0 &&
             edf_set_physical_dimension(h, i, channels[i].unit.c_str()) == 0;
    }
    // Channel 0 sets the record count, so the others need at least as many samples. A partial last
    // record is dropped: 1050 samples at 500 a record give 2.
    const std::size_t records = channels[0].microvolts.size() / static_cast<std::size_t>(samplesPerRecord);
    std::vector<int> block(static_cast<std::size_t>(samplesPerRecord));
    for (std::size_t r = 0; ok && r < records; ++r)
        for (int i = 0; ok && i < n; ++i) {
            for (int k = 0; k < samplesPerRecord; ++k) block[k] = channels[i].microvolts[r * samplesPerRecord + k];
            ok = edfwrite_digital_samples(h, block.data()) == 0;
        }
    // The close comes first in the condition so that it also runs after a failed write.
    if (edfclose_file(h) != 0 || !ok) throw std::runtime_error("writing the EDF file failed: " + path);
}

}  // namespace tq::clitest
