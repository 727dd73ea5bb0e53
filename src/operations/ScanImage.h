#pragma once

#include "operations/RunObserver.h"
#include "operations/Session.h"

namespace pelta::operations {

using ScanResult = ScanFigures;

// Walks the open image once, counting its figures and reporting each entry; sets TotalSize and
// checks every entry against the console's limits into session.ConsoleLimits.
// Throws pelta::DamagedImage (after reporting the figures so far) on a damaged image.
ScanResult ScanImage(Session& session, RunObserver& observer);
// The same, filling figures as it goes, so a caller still has the figures so far when it throws.
void ScanImage(Session& session, RunObserver& observer, ScanResult& figures);

}  // namespace pelta::operations
