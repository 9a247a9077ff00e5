#pragma once

#include <string>

namespace trel::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the scope.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path()/relative
    std::string file(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Folder of the built programs (trelgridmanage, trelnode, trelbackup).
std::string binDir();

} // namespace trel::test
