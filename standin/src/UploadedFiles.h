#pragma once

#include <string>

namespace trelnode {

// Reads the uploaded file at `relative` (a URL path below /file/, already decoded) below the
// folder `uploads`. The path is walked one name at a time from the open folder and no symbolic
// link is followed on the way or at its end, so nothing whose real path lies outside the folder is
// ever served, whoever could plant a link there. Names "", "." and ".." are refused, as is
// anything but a regular file. Returns false when there is no such file to serve.
bool readUploadedFile(const std::string& uploads, const std::string& relative, std::string& content);

// The content type the browser is told for a file name (UTF-8 for texts and pages).
std::string contentTypeOf(const std::string& name);

} // namespace trelnode
