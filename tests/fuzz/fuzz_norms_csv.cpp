// taliqor-norms' text parser on arbitrary text.  It must answer with errors
// rather than throw or crash, and text it accepts must come back unchanged
// through the tool's own writer: format then parse gives the same database.
#include <memory>
#include <string_view>

#include "csv.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // Static: a database is a few megabytes, and zeroing it again is cheaper
    // than allocating it on every input.
    static auto db = std::make_unique<tq::normtool::NormDatabase>();
    static auto again = std::make_unique<tq::normtool::NormDatabase>();
    static const tq::normtool::NormDatabase empty;
    *db = empty;
    const auto errors = tq::normtool::parseNormCsv(text, *db, 5);
    FUZZ_CHECK(errors.size() <= 5);
    for (const auto &e : errors) FUZZ_CHECK(e.line >= 0 && !e.message.empty());
    if (!errors.empty()) return 0;

    const std::string written = tq::normtool::formatNormCsv(*db);
    *again = empty;
    const auto reread = tq::normtool::parseNormCsv(written, *again, 5);
    if (!reread.empty()) std::fprintf(stderr, "own text refused, line %d: %s\n", reread[0].line, reread[0].message.c_str());
    FUZZ_CHECK(reread.empty());
    FUZZ_CHECK(*again == *db);
    return 0;
}
