// Which of a session's channels and pairs a normative database has norms for.
// The library gives a channel or pair without norms a Z of 0.0, which reads
// as "exactly average"; every tool that opens a session asks here first and
// refuses (or, when told to go on, marks those rows) instead.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "database.h"
#include "storedDatabase.h"

namespace tq::cli {

using normtool::CoveredAges;

struct Coverage {
    std::filesystem::path database;  // the folder read
    int group = 0;                   // age group chosen by the age (0..21)
    int eyesOpen = 0;
    std::vector<int8_t> positions;  // of the channels, in feed order
    std::vector<bool> channel;      // per channel: zap, zrp and zpr rows have norms
    std::vector<bool> asymmetry;    // per pair: zaa and zpha rows have norms
    std::vector<bool> coherence;    // per pair: zco rows have norms
    std::vector<CoveredAges> covers;  // what the whole database covers
    bool synthetic = false;           // the folder carries the synthetic marker

    int pairs() const { return static_cast<int>(asymmetry.size()); }
    int channelsWithout() const;
    int pairsWithout() const;  // pairs lacking asymmetry or coherence norms
    bool complete() const { return channelsWithout() == 0 && pairsWithout() == 0; }

    // Per frame row (zap zrp zpr channel rows, then zaa zco zpha pair rows):
    // true when the row has norms.
    std::vector<bool> rows() const;

    // "eyes closed: ages 15 to under 30"; "no age group or eyes state" when empty.
    std::string coversText() const;
    // "age 30, age group 19 (ages 30 to under 35), eyes closed".
    std::string subjectText(float age) const;
    // "T3, T4 and 12 of 171 pairs" (what lacks norms); empty when complete.
    std::string missingText() const;
    // The refusal: what lacks norms, what the database covers, how to go on.
    std::string refusal(float age) const;
};

// Coverage of a session (age, eyes, montage positions, -1 for none) in db.
Coverage coverageOf(const StoredDatabase &db, float age, int eyesOpen, std::span<const int8_t> positions);

}  // namespace tq::cli
