// Label mapping, EDF header checks and the reading of a Z-score, on plain values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "edfheader.h"
#include "error.h"
#include "labels.h"
#include "zreading.h"

using namespace tq::cli;

// Matching ignores case, surrounding blanks, trailing dots, a leading EEG followed by a space,
// dash or underscore, and a reference suffix such as -REF or -A1. A dash before another site is no
// reference, so Fp1-F3 is a bipolar lead and gives -1. T7, T8, P7 and P8 are aliases of T3, T4, T5
// and T6.
TEST(Labels, EveryAliasAndDecorationMapsToItsSite) {
    const struct {
        const char *label;
        int position;
    } cases[] = {
        {"Fp1", 0},         {"FP1", 0},        {"fp1.", 0},      {"Fp2..", 1},      {"EEG F7", 2},
        {"EEG F3-REF", 3},  {"Fz-A1", 4},      {"F4-LE", 5},     {"eeg-F8", 6},     {"T3", 7},
        {"T7..", 7},        {"EEG T7-REF", 7}, {"C3-A2", 8},     {" Cz. ", 9},      {"C4-ref", 10},
        {"T4", 11},         {"T8..", 11},      {"T5", 12},       {"P7", 12},        {"EEG P7-LE", 12},
        {"P3-M1", 13},      {"Pz.", 14},       {"P4-AVG", 15},   {"T6", 16},        {"P8", 16},
        {"EEG O1-A1", 17},  {"O2...", 18},     {"EEG_O2", 18},
        // Not one of the 19 sites: 10-10 extras, references, bipolar leads, other signals.
        {"Fpz.", -1},       {"AF3.", -1},      {"T9..", -1},     {"EEG A2-A1", -1}, {"A1", -1},
        {"Fp1-F3", -1},     {"ECG ECG", -1},   {"", -1},         {"-REF", -1},      {"EDF Annotations", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(montagePosition(c.label), c.position) << "label '" << c.label << "'";
}

TEST(Labels, PositionNamesAreTheDatabaseNames) {
    EXPECT_EQ(positionName(0), "Fp1");
    EXPECT_EQ(positionName(7), "T3");
    EXPECT_EQ(positionName(18), "O2");
    // The round trip ties the two functions together: if the order changed in one of them only, a
    // name would map back to a different position.
    for (int p = 0; p < kSites; ++p) EXPECT_EQ(montagePosition(positionName(p)), p);
}

namespace {
// A 10-10 montage as eegmmidb spells it, shuffled, with extra channels.
std::vector<std::string> tenTenLabels() {
    // The order matters, because later tests use indices into this list: O2 is 1, O1 is 2, Fz is
    // 7, T7 is 10 and P8 is 19. Fc5, Iz and Fpz belong to none of the 19 sites.
    return {"Fc5.", "O2..", "O1..", "Fp1.", "Fp2.", "F7..", "F3..", "Fz..", "F4..", "F8..", "T7..", "C3..",
            "Cz..", "C4..", "T8..", "P7..", "P3..", "Pz..", "P4..", "P8..", "Iz..", "Fpz."};
}

// Turns a thrown Error into its text so that a table can compare messages. Other exception types
// are not caught here and fail the calling test.
std::string errorOf(const std::vector<std::string> &rec, const std::vector<std::string> &wanted) {
    try {
        pickChannels(rec, wanted);
    } catch (const Error &e) {
        return e.what();
    }
    return "";
}
}  // namespace

TEST(PickChannels, AllNineteenSitesInPositionOrder) {
    const auto rec = tenTenLabels();
    const ChannelPick pick = pickChannels(rec, {});
    // The assertion is fatal, so the loop below does not index past the end of a shorter result.
    ASSERT_EQ(pick.signal.size(), 19u);
    // The two vectors run in parallel: signal holds the index into the recording's labels,
    // position the site at the same slot.
    for (int p = 0; p < kSites; ++p) {
        EXPECT_EQ(pick.position[p], p);
        EXPECT_EQ(montagePosition(rec[pick.signal[p]]), p);
    }
    EXPECT_EQ(rec[pick.signal[17]], "O1..");
    EXPECT_EQ(rec[pick.signal[7]], "T7..");
}

TEST(PickChannels, NamedChannelsKeepTheirOrder) {
    const ChannelPick pick = pickChannels(tenTenLabels(), std::vector<std::string>{"o2", "T3", "EEG P8-REF", "Fp1"});
    // The result follows the order of the request, not that of the montage or the recording. T3
    // finds the channel labelled T7.. at index 10, whose position is 7.
    EXPECT_EQ(pick.signal, (std::vector<int>{1, 10, 19, 3}));
    EXPECT_EQ(pick.position, (std::vector<int8_t>{18, 7, 16, 0}));
}

TEST(PickChannels, FailuresSayWhatIsWrong) {
    auto partial = tenTenLabels();
    partial.erase(partial.begin() + 1);  // O2
    // The first erase has moved Fz from index 7 to 6, so swapping these two lines would remove
    // other channels.
    partial.erase(partial.begin() + 6);  // Fz
    auto doubled = tenTenLabels();
    doubled.push_back("EEG T3-REF");  // a second channel for T3/T7
    // Duplicates are judged by site, not by spelling, which is why T3 with T7 counts as named
    // twice. The missing sites are listed in position order, Fz before O2, although O2 comes first
    // in the recording.
    const struct {
        std::vector<std::string> rec, wanted;
        const char *message;
    } cases[] = {
        {partial, {}, "lacks Fz, O2 of the 19 sites"},
        {tenTenLabels(), {"O1", "Xy"}, "unknown channel 'Xy'"},
        {tenTenLabels(), {"O1", "O1.."}, "'O1..' is named twice"},
        {tenTenLabels(), {"T3", "T7"}, "'T7' is named twice"},
        {partial, {"O1", "O2"}, "missing channel: the recording has no channel for O2"},
        {doubled, {"O1", "T7"}, "'T7..' and 'EEG T3-REF' both name T3"},
        {doubled, {}, "both name T3"},
    };
    for (const auto &c : cases) EXPECT_NE(errorOf(c.rec, c.wanted).find(c.message), std::string::npos)
                                    << "got: " << errorOf(c.rec, c.wanted);
    // A duplicated site that is not scored does not matter.
    EXPECT_EQ(errorOf(doubled, {"O1", "O2"}), "");
}

TEST(SplitList, CommaSeparatedNames) {
    EXPECT_EQ(splitList("O1,O2"), (std::vector<std::string>{"O1", "O2"}));
    // Blanks around a name and its trailing dots are dropped, but the EEG prefix stays;
    // montagePosition copes with that later.
    EXPECT_EQ(splitList(" EEG Fp1 , T7.. "), (std::vector<std::string>{"EEG Fp1", "T7"}));
    EXPECT_THROW(splitList("O1,,O2"), Error);
    EXPECT_THROW(splitList(""), Error);
}

TEST(EdfHeader, VoltageUnitsScaleToMicrovolts) {
    // The micro sign is accepted both as UTF-8 (C2 B5) and as the single Latin-1 byte B5. Factors
    // are compared exactly, without a tolerance.
    const struct {
        const char *dim;
        double factor;
    } ok[] = {{"uV", 1}, {"UV ", 1}, {"\xc2\xb5V", 1}, {"\xb5V", 1}, {"mV", 1e3}, {"V", 1e6}, {"nV", 1e-3}};
    for (const auto &c : ok) EXPECT_EQ(microvoltsPer(c.dim, "x"), c.factor) << c.dim;
    for (const char *bad : {"", "bpm", "uA", "%"}) EXPECT_THROW(microvoltsPer(bad, "x"), Error) << bad;
}

TEST(EdfHeader, RateMustBeWholeAndInRange) {
    // samples per record, record duration in 100 ns units, expected rate (0: rejected)
    const struct {
        long long samples, duration;
        int rate;
    } cases[] = {
        {160, 10'000'000, 160}, {256, 10'000'000, 256}, {100, 10'000'000, 100}, {2048, 10'000'000, 2048},
        {50, 5'000'000, 100},   {48, 3'000'000, 160},   {99, 10'000'000, 0},    {2049, 10'000'000, 0},
        {50, 3'000'000, 0},  // 166.67 Hz
        {321, 20'000'000, 0},  // 160.5 Hz
        {0, 10'000'000, 0},     {160, 0, 0},
    };
    for (const auto &c : cases) {
        if (c.rate != 0)
            EXPECT_EQ(wholeRate(c.samples, c.duration, "x"), c.rate);
        else
            EXPECT_THROW(wholeRate(c.samples, c.duration, "x"), Error) << c.samples << "/" << c.duration;
    }
    // EXPECT_THROW cannot look at the message, so this case catches the error itself; FAIL covers
    // the path where nothing is thrown.
    try {
        wholeRate(321, 20'000'000, "EEG Cz");
        FAIL();
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "channel 'EEG Cz' is sampled at 160.5 Hz, not a whole number of samples per second");
    }
}

TEST(EdfHeader, FilledAnnotationFieldsAreFoundForBlanking) {
    // Two signals, an EEG channel and the annotation channel, EDF+C.
    auto header = [](const char *kind, const char *transducer, const char *prefilter) {
        // EDF has 256 bytes of main header and 256 per signal, 768 here. The signal part is
        // grouped by field, not by signal: both 16-byte labels first, then both 80-byte
        // transducers, and so on, with the prefilters starting 2 * 136 = 272 bytes in.
        std::string h(256 + 2 * 256, ' ');
        // The kind must be exactly five characters, or every later offset shifts; plain EDF is
        // therefore passed as five blanks.
        h.replace(192, 5, kind);
        h.replace(252, 1, "2");
        h.replace(256, 3, "Fp1");
        h.replace(256 + 16, 16, "EDF Annotations ");
        // Replacing exactly as many characters as the text has keeps the header's length; an empty
        // text leaves the field blank.
        h.replace(256 + 32 + 80, std::string(transducer).size(), transducer);  // transducer of signal 1
        h.replace(256 + 272 + 80, std::string(prefilter).size(), prefilter);   // prefilter of signal 1
        h.replace(256 + 272, 6, "HP:0Hz");                                      // signal 0's own: allowed
        return h;
    };
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(strayAnnotationFields(header("EDF+C", "", "")), Ranges{});
    // Each range is an offset and a length covering the whole 80-byte field, however short its
    // text: 256 + 272 + 80 = 608 for the prefilter, 256 + 32 + 80 = 368 for the transducer.
    EXPECT_EQ(strayAnnotationFields(header("EDF+C", "", "HP:0Hz LP:0Hz N:0Hz")), (Ranges{{608, 80}}));
    EXPECT_EQ(strayAnnotationFields(header("BDF+D", "none", "x")), (Ranges{{368, 80}, {608, 80}}));
    // Plain EDF has no annotation channel; a short or garbled header gives nothing.
    EXPECT_EQ(strayAnnotationFields(header("     ", "", "HP:0Hz")), Ranges{});
    // Cutting at 600 of the 768 bytes ends the header before the filled prefilter at 608.
    EXPECT_EQ(strayAnnotationFields(header("EDF+C", "", "HP:0Hz").substr(0, 600)), Ranges{});
    std::string garbled = header("EDF+C", "", "HP:0Hz");
    // Offset 252 holds the number of signals, without which no field offset can be worked out.
    garbled.replace(252, 1, "x");
    EXPECT_EQ(strayAnnotationFields(garbled), Ranges{});
}

// Within the norm is |Z| <= 1.96, compared in double: the float nearest 1.96
// (1.96000003815) lies outside.  NaN is left out, an infinite Z lies outside,
// rows without norms are left out.  Python's within_share runs the same values.
TEST(ZReading, WithinTheNormByTable) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    // The next float towards zero, about 1.95999992, is the largest one still within the norm.
    const float justIn = std::nextafter(1.96f, 0.0f);
    const struct {
        std::vector<float> z;  // one row of two columns after another
        // One flag per row; an empty vector means that all rows count.
        std::vector<bool> rowHasNorms;
        double share;  // NaN: nothing to count
    } cases[] = {
        {{0.0f, justIn}, {}, 1.0},
        {{1.96f, -1.96f}, {}, 0.0},
        {{-justIn, 2.0f}, {}, 0.5},
        {{inf, -inf}, {}, 0.0},
        {{nan, 0.5f}, {}, 1.0},
        {{nan, nan}, {}, std::nan("")},
        {{0.0f, 0.0f, 5.0f, 0.0f}, {false, true}, 0.5},  // the row without norms holds 0.0: left out
        {{0.0f, 0.0f}, {false}, std::nan("")},
    };
    for (const auto &c : cases) {
        const double share = withinShare(c.z, c.rowHasNorms, 2);
        // NaN compares unequal even to itself, so an expected NaN needs its own check. In the
        // table, {nan, 0.5} gives 1.0 because the NaN leaves the denominator too, and the row
        // without norms turns what would be 3/4 into 1/2.
        if (std::isnan(c.share))
            EXPECT_TRUE(std::isnan(share)) << share;
        else
            EXPECT_DOUBLE_EQ(share, c.share) << c.z[0] << ", " << c.z[1];
    }
    // Both lines hold only if the argument stays a double: narrowed to float, the two values would
    // be the same number.
    EXPECT_FALSE(withinNorm(1.96f));
    EXPECT_TRUE(withinNorm(1.96));
}
