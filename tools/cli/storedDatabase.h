// A normative database read once, as the tools use it: the twelve files'
// bytes exactly as stored (for the session, which loads its norms from them)
// and decoded (for the coverage check and the reports).  Coverage and scores
// come from the same bytes, whatever happens to the folder meanwhile.
#pragma once
#include <array>
#include <filesystem>
#include <vector>

#include "database.h"
#include "norms/norms.h"

namespace tq::cli {

struct StoredDatabase {
    std::filesystem::path folder;  // the folder it was read from; empty when made in memory
    std::array<std::vector<unsigned char>, normtool::kFiles> bytes;  // as stored (scrambled)
    normtool::NormDatabase values;                                   // decoded
    bool synthetic = false;  // the folder carries the synthetic marker

    // The bytes as the library's loader takes them; valid while this lives.
    NormImage image() const;
};

// Reads the twelve files of dir through one open handle on the folder, so a
// folder swapped or a link switched meanwhile still gives one database, each
// file only when it is a regular file of exactly its size in the format.
// checkDates: also refuse files dated where the library refuses them (the
// database beside the library, which it would load itself).  Throws Error
// naming the folder, the file and the reason, with the fix.
StoredDatabase readStoredDatabase(const std::filesystem::path &dir, bool checkDates);

// A database made in memory (the norm builder's identity database, a test's).
StoredDatabase storedDatabaseOf(const normtool::NormDatabase &db);

// TQNORM beside the library file that holds the session entry points this
// program calls (the tools library, in the command and in Python alike).
// Defined apart (besideLibrary.cpp), for the programs linked with one.
std::filesystem::path databaseBesideLibrary();

}  // namespace tq::cli
