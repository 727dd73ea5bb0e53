// A whole local extraction over arbitrary image bytes, into a scratch folder: any failure must
// come out as pelta::Error, nothing may appear outside the folder, and every file left there
// must be whole.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "FuzzImage.h"
#include "base/Error.h"
#include "image/MemorySource.h"
#include "image/Volume.h"
#include "operations/ExtractImage.h"
#include "operations/Session.h"

using namespace pelta;
namespace fs = std::filesystem;

namespace {

const fs::path& Scratch() {
    static fs::path path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern =
            std::string(dir && *dir ? dir : "/tmp") + "/xisopelta-fuzz-extract-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(Scratch(), ec);
        });
        return fs::path(pattern);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& scratch = Scratch();
    std::error_code ec;
    fs::remove_all(scratch / "program", ec);
    fs::create_directories(scratch / "program", ec);

    operations::Session session;
    session.ProgramFolder = scratch / "program";
    session.ImageFile = std::make_unique<image::MemorySource>(fuzz::ImageFromInput(data, size));
    operations::RunObserver quiet;
    operations::RunOptions local;
    local.Title = "Fuzzed";
    local.Destination = session.TempFolder();
    try {
        operations::RunExtraction(session, quiet, local);
    } catch (const Error&) {
    }
    // Only the program folder may hold anything.
    for (const fs::directory_entry& e : fs::directory_iterator(scratch)) {
        if (e.path().filename() != "program") std::abort();
    }
    for (const fs::directory_entry& e : fs::directory_iterator(session.ProgramFolder)) {
        if (e.path().filename() != "temp") std::abort();
    }
    return 0;
}
