// trelbackup: the backup archives from the command line.
//   trelbackup pack SRC_DIR ARCHIVE      archive of every file below SRC_DIR, read back and
//                                        verified before it is put in place
//   trelbackup unpack [--sync=fs|each|none] ARCHIVE DEST_DIR
//                                        extract ARCHIVE below DEST_DIR; the files reach the disk
//                                        before they are renamed into place: by one sync of the
//                                        file system (fs, the default) or each on its own (each);
//                                        none leaves it to the system
//   trelbackup verify ARCHIVE            check the structure and every member's CRC-32, write
//                                        nothing
// Exit 0 only on full success; otherwise a message on stderr and exit 1 (2 for a usage error, 4
// when run as root on paths that another user can change).
#include "backup/ZipArchive.h"
#include "core/RootStrictCheck.h"
#include "platform/Executable.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("用法：trelbackup pack 源文件夹 备份文件\n"
               "        把源文件夹下的所有文件打包成备份文件，读回校验通过后才保存\n"
               "      trelbackup unpack [--sync=fs|each|none] 备份文件 目标文件夹\n"
               "        把备份文件解压到目标文件夹；--sync指定文件改名就位前如何写入磁盘：\n"
               "        fs（默认）同步整个文件系统一次，each逐个同步文件，none交给系统处理\n"
               "      trelbackup verify 备份文件\n"
               "        检查备份文件的结构和每个成员的CRC-32，不写入任何文件\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace trel::backup;
    std::vector<std::string> args(argv + 1, argv + argc);
    ExtractOptions extract;
    if (args.size() == 4 && args[0] == "unpack" && args[1].starts_with("--sync=")) {
        const std::string policy = args[1].substr(7);
        if (policy == "each") {
            extract.sync = SyncPolicy::EachFile;
        } else if (policy == "none") {
            extract.sync = SyncPolicy::None;
        } else if (policy != "fs") {
            return usage();
        }
        args.erase(args.begin() + 1);
    }
    // Root writes nothing where another user could have steered it, and runs no program they
    // could have replaced.
    std::vector<std::string> written;
    if (args.size() == 3 && (args[0] == "pack" || args[0] == "unpack")) {
        written.push_back(args[2]); // the archive made, or the folder extracted into
    }
    if (const std::string refusal = trel::rootRefusalForTool(trel::platform::executablePath(), written);
        !refusal.empty()) {
        std::fprintf(stderr, "trelbackup: %s\n", refusal.c_str());
        return trel::RootRefusedExitStatus;
    }
    try {
        if (args.size() == 3 && args[0] == "pack") {
            writeArchive(listFolderFiles(args[1]), args[2]);
        } else if (args.size() == 3 && args[0] == "unpack") {
            extractArchive(args[1], args[2], extract);
        } else if (args.size() == 2 && args[0] == "verify") {
            verifyArchive(args[1]);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelbackup: %s\n", e.what());
        return 1;
    }
    return 0;
}
