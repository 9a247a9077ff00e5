// trelbackup: the backup archives from the command line.
//   trelbackup pack SRC_DIR ARCHIVE      archive of every file below SRC_DIR
//   trelbackup unpack ARCHIVE DEST_DIR   extract ARCHIVE below DEST_DIR
// Exit 0 only on full success; otherwise a message on stderr and exit 1 (2 for a usage error).
#include "backup/ZipArchive.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

int usage()
{
    std::fputs("usage: trelbackup pack SRC_DIR ARCHIVE\n"
               "       trelbackup unpack ARCHIVE DEST_DIR\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return usage();
    }
    const std::string command = argv[1];
    try {
        if (command == "pack") {
            trel::backup::writeArchive(trel::backup::listFolderFiles(argv[2]), argv[3]);
        } else if (command == "unpack") {
            trel::backup::extractArchive(argv[2], argv[3]);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelbackup: %s\n", e.what());
        return 1;
    }
    return 0;
}
