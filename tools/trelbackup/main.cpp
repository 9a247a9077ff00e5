// trelbackup: the backup archives from the command line.
//   trelbackup pack SRC_DIR ARCHIVE      archive of every file below SRC_DIR, read back and
//                                        verified before it is put in place
//   trelbackup unpack [--sync-each-file] ARCHIVE DEST_DIR
//                                        extract ARCHIVE below DEST_DIR; the files are synced to
//                                        disk before they are renamed into place (by default with
//                                        one sync of the file system, or each file on its own)
// Exit 0 only on full success; otherwise a message on stderr and exit 1 (2 for a usage error).
#include "backup/ZipArchive.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: trelbackup pack SRC_DIR ARCHIVE\n"
               "       trelbackup unpack [--sync-each-file] ARCHIVE DEST_DIR\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    trel::backup::ExtractOptions extract;
    if (args.size() == 4 && args[0] == "unpack" && args[1] == "--sync-each-file") {
        extract.sync = trel::backup::SyncPolicy::EachFile;
        args.erase(args.begin() + 1);
    }
    if (args.size() != 3) {
        return usage();
    }
    try {
        if (args[0] == "pack") {
            trel::backup::writeArchive(trel::backup::listFolderFiles(args[1]), args[2]);
        } else if (args[0] == "unpack") {
            trel::backup::extractArchive(args[1], args[2], extract);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelbackup: %s\n", e.what());
        return 1;
    }
    return 0;
}
