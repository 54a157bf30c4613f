// Where the database beside the library lies, for the programs that link the
// tools library (the command) or are the tools library (what Python loads).
#include <system_error>

#include <dlfcn.h>

#include <taliqor.h>

#include "error.h"
#include "storedDatabase.h"

namespace tq::cli {

namespace fs = std::filesystem;

fs::path databaseBesideLibrary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&Taliqor_19Ch_Initial), &info) == 0 || info.dli_fname == nullptr)
        throw Error("cannot find the file of the taliqor library this program runs with");
    // As the library finds its own folder: the folder resolved, the file's name as loaded.
    const fs::path folder = fs::absolute(info.dli_fname).parent_path();
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    return (ec ? folder : resolved) / "TQNORM";
}

}  // namespace tq::cli
