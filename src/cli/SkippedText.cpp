/*
 * Reports one optional skipped folder in two forms: JSON with the raw name and numbers, or null,
 * and a sentence whose name goes through PrintableUtf8 and whose nouns Count makes plural, or an
 * empty string.
 */
#include "cli/SkippedText.h"

#include <fmt/core.h>

#include "base/Printable.h"
#include "cli/TerminalObserver.h"

namespace pelta::cli {

Json SkippedJson(const std::optional<operations::SkippedFolder>& skipped) {
    if (!skipped) return nullptr;
    return {{"name", skipped->Name},
            {"files", skipped->Files},
            {"folders", skipped->Folders},
            {"bytes", skipped->Bytes}};
}

std::string SkippedText(const std::optional<operations::SkippedFolder>& skipped) {
    if (!skipped) return {};
    return fmt::format("Skipped {} ({} and {}, {})", base::PrintableUtf8(skipped->Name),
                       Count(skipped->Files, "file"), Count(skipped->Folders, "folder"),
                       Count(skipped->Bytes, "byte"));
}

}  // namespace pelta::cli
