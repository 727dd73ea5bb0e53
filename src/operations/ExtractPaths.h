#pragma once

#include <filesystem>
#include <string>

#include "image/DirEntry.h"
#include "image/UniqueFd.h"
#include "operations/Session.h"

namespace pelta::operations {

// The local name of an entry: its Windows-1252 name in UTF-8, fit to be one path component.
// Throws pelta::DamagedImage for a name that is empty, "." or "..", or holds '/', '\' or NUL.
std::string LocalName(const image::DirEntry& entry);

// The extraction root, normalised and without a trailing separator.
std::filesystem::path ExtractRootOf(const Session& session);

// WorkFolder relative to the extraction root; throws pelta::Error when it lies outside it.
std::filesystem::path WorkFolderInRoot(const Session& session);

// WorkFolder as a descriptor: the root as it is, then every step below it without following a
// symbolic link, so nothing reached through it lies outside the root. The descriptors stay
// open in session.OpenFolders (owned there, valid until the next call or CloseWorkFolders), so
// the files of one folder cost no path walk each. Throws pelta::Error naming the folder and
// the system's reason.
int WorkFolderFd(Session& session);
void CloseWorkFolders(Session& session);

}  // namespace pelta::operations
