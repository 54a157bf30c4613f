#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

#include <dlfcn.h>

#include <taliqor.h>

#include "database.h"
#include "error.h"
#include "labels.h"

namespace tq::cli {

namespace fs = std::filesystem;

// The nine entry points of one loaded copy of the library: the one this
// program is linked against (its database is TQNORM beside it), or a private
// copy placed in a temporary folder beside a copy of another database, since
// the library reads TQNORM beside its own file only.
class Library {
public:
    host::EntryPoints entry;

    // normsDir empty: the linked library.  Otherwise a private copy beside a
    // dated copy of normsDir's twelve files.
    explicit Library(const std::string &normsDir) {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&Taliqor_19Ch_Initial), &info) == 0 || info.dli_fname == nullptr)
            throw Error("cannot find the file of the taliqor library this program runs with");
        const fs::path linked = fs::absolute(info.dli_fname);
        if (normsDir.empty()) {
            database_ = linked.parent_path() / "TQNORM";
            return;
        }
        database_ = fs::absolute(normsDir).lexically_normal();
        try {
            copy(linked, normsDir);
        } catch (...) {  // the destructor does not run for a constructor that throws
            if (handle_ != nullptr) dlclose(handle_);
            removeCopy();
            throw;
        }
    }

    ~Library() {
        if (handle_ != nullptr) dlclose(handle_);
        removeCopy();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    const fs::path &database() const { return database_; }
    bool isCopy() const { return handle_ != nullptr; }

    // The library reads its database only while a session opens; the copy's
    // folder can go once it has.
    void removeCopy() {
        std::error_code ec;
        if (!temp_.empty()) fs::remove_all(temp_, ec);
        temp_.clear();
    }

private:
    void copy(const fs::path &linked, const fs::path &normsDir) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = (fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "taliqor-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw Error("cannot make a temporary folder for the library's copy in " + fs::path(pattern).parent_path().string() +
                        ": " + std::error_code(errno, std::generic_category()).message() + " (set TMPDIR to another folder)");
        temp_ = pattern;
        const fs::path lib = temp_ / linked.filename();
        try {
            fs::copy_file(fs::canonical(linked), lib);
            fs::create_directory(temp_ / "TQNORM");
            for (int f = 0; f < normtool::kFiles; ++f) {
                const fs::path to = temp_ / "TQNORM" / normtool::fileNameOf(f);
                fs::copy_file(normsDir / normtool::fileNameOf(f), to);
                normtool::stampFile(to);  // a checkout does not keep dates; the library wants June 2002
            }
        } catch (const fs::filesystem_error &e) {
            throw Error("cannot place a copy of the library beside the database " + normsDir.string() + " in " +
                        temp_.string() + ": " + e.code().message() + " (set TMPDIR to a folder with room)");
        }
        handle_ = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw Error(std::string("cannot load the library's copy: ") + dlerror());
        const auto sym = [&](const char *name) {
            void *p = dlsym(handle_, name);
            if (p == nullptr) throw Error(lib.string() + " lacks " + name);
            return p;
        };
        const auto set = [&](auto &entryPoint, const char *name) {
            entryPoint = reinterpret_cast<std::remove_reference_t<decltype(entryPoint)>>(sym(name));
        };
        set(entry.init2, "Taliqor_2Ch_Initial");
        set(entry.init4, "Taliqor_4Ch_Initial");
        set(entry.init19, "Taliqor_19Ch_Initial");
        set(entry.compute2, "Taliqor_2Ch_ComputeOutput");
        set(entry.compute4, "Taliqor_4Ch_ComputeOutput");
        set(entry.compute19, "Taliqor_19Ch_ComputeOutput");
        set(entry.final2, "Taliqor_2Ch_Final");
        set(entry.final4, "Taliqor_4Ch_Final");
        set(entry.final19, "Taliqor_19Ch_Final");
    }

    fs::path database_, temp_;
    void *handle_ = nullptr;
};

std::string resultMeaning(int32_t code) {
    switch (code) {
#define TQ_MEANING(name, value, meaning) \
    case value: return meaning;
        TALIQOR_RESULT_CODES(TQ_MEANING)
#undef TQ_MEANING
    }
    return "unknown result code " + std::to_string(code);
}

namespace {
// The integrator code has no effect beyond its range check.
constexpr int8_t kIntegrator = 1;
}  // namespace

Session::Session(std::span<const int8_t> positions, int hardware, int rate, float age, int eyesOpen,
                 const NormsOptions &norms)
    : norms_(norms), rate_(rate), positions_(positions.begin(), positions.end()),
      frame_(static_cast<int>(positions.size())) {
    const int nch = static_cast<int>(positions.size());
    if (!host::isVariant(nch)) throw Error("score 2, 4 or 19 channels, not " + std::to_string(nch));
    // The library leaves zco alone during the warm-up; NaN marks it as not yet computed.
    std::fill_n(frame_.measure(4), frame_.measureFloats(4), std::numeric_limits<float>::quiet_NaN());

    // A database of one's own is read first, so that its faults are named
    // before a copy of the library is made for it.
    normtool::NormDatabase db;
    if (!norms_.dir.empty()) db = loadDatabase(norms_.dir, false);
    library_ = std::make_unique<Library>(norms_.dir);

    const auto eyes = static_cast<int8_t>(eyesOpen);
    handle_ = host::openSession(library_->entry, nch, kIntegrator, hardware, positions.data(), rate, age, eyes);
    library_->removeCopy();
    if (handle_ < 1) {
        const int32_t code = handle_;
        handle_ = 0;
        std::string why = "the library could not open a session: " + resultMeaning(code) + " (code " +
                          std::to_string(code) + ")";
        if (code == TALIQOR_ERR_NORMS) try {
                loadDatabase(library_->database(), true);
            } catch (const Error &e) {
                why += "; " + std::string(e.what());
            }
        throw Error(why);
    }
    if (norms_.dir.empty()) db = loadDatabase(library_->database(), true);
    coverage_ = coverageOf(db, library_->database(), age, eyesOpen, positions);
    if (!coverage_.complete() && !norms_.allowMissingNorms) {
        host::closeSession(library_->entry, nch, handle_);
        handle_ = 0;
        throw Error(coverage_.refusal(age));
    }
}

Session::~Session() {
    // Its result cannot be acted on here.
    if (handle_ > 0) host::closeSession(library_->entry, frame_.layout().nch, handle_);
}

std::string Session::normsChosenBy() const { return norms_.dir.empty() ? "beside the library" : "--norms"; }

std::span<const float> Session::compute(std::span<const float> sample) {
    if (!norms_.allowNonfinite)
        for (std::size_t c = 0; c < sample.size(); ++c)
            if (!std::isfinite(sample[c])) {
                char at[64];
                std::snprintf(at, sizeof at, "sample %lld (0-based, at %.3f s)", fed_, double(fed_) / rate_);
                const std::string channel = positions_[c] >= 0 ? std::string(positionName(positions_[c]))
                                                              : "channel " + std::to_string(c + 1);
                throw Error(std::string(at) + " of " + channel + " is " +
                            (std::isnan(sample[c]) ? "NaN" : sample[c] > 0 ? "+inf" : "-inf") +
                            ": from a non-finite input on, that channel's Z-scores and those of its pairs are NaN "
                            "for the rest of the session. Check the input (an EDF's physical range, for example), "
                            "or go on with --allow-nonfinite");
            }
    ++fed_;
    const int32_t rc = frame_.compute(library_->entry, handle_, sample.data());
    if (rc != TALIQOR_OK)
        throw Error("the library failed on a sample: " + resultMeaning(rc) + " (code " + std::to_string(rc) + ")");
    return frame_.values();
}

}  // namespace tq::cli
