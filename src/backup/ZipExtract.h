#pragma once

#include "backup/ZipArchive.h"

#include <string>

namespace trel::backup {

// extractArchive into the folder `relative` below `base`, for a target that others may be able to
// change: `base` is resolved once (a link in it is followed, it is made when missing), and
// `relative` ("a/b", "" for `base` itself) is walked from there one level at a time, each level
// made when missing and never entered through a symbolic link.
ExtractSummary extractArchiveBelow(const std::string& archivePath,
                                   const std::string& base,
                                   const std::string& relative,
                                   const ExtractOptions& options = {});

} // namespace trel::backup
