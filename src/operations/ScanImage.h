#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operations/Frontend.h"
#include "operations/Session.h"

namespace pelta::operations {

struct ScanResult {
    int64_t Files = 0;
    int64_t Folders = 0;
    int64_t TotalSize = 0;
    std::vector<std::string> Titles;  // raw 8-bit, one per DEFAULT.XBE read, in walk order
};

// Walks the open image once, counting and showing its figures; sets TotalSize and the bars, and
// checks every entry against the console's limits into session.ConsoleLimits.
// Throws pelta::DamagedImage (after showing the figures so far) on a damaged image.
ScanResult ScanImage(Session& session, Frontend& ui);
// The same, filling figures as it goes, so a caller still has the figures so far when it throws.
void ScanImage(Session& session, Frontend& ui, ScanResult& figures);

}  // namespace pelta::operations
