#include "backup/ZipArchive.h"
#include "backup/ZipWorkers.h"
#include "core/TrelError.h"
#include "platform/PathText.h"
#include "platform/SafeFs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

namespace fs = std::filesystem;

namespace trel::backup {

namespace {

using platform::FileKind;
using platform::UniqueFd;

constexpr unsigned WriteBits = 0222;
constexpr uint32_t WriteBackFrom = 256 * 1024;
constexpr unsigned OwnerWrite = 0200;

// An open folder of the target: the root itself or one opened below it.
class Folder
{
public:
    explicit Folder(int root)
        : m_fd(root)
    {
    }
    explicit Folder(UniqueFd owned)
        : m_owned(std::move(owned))
        , m_fd(m_owned.get())
    {
    }
    int get() const { return m_fd; }

private:
    UniqueFd m_owned;
    int m_fd;
};

// What the engine knows of the target while it works.
struct Target
{
    std::string shownPath; // the target folder as the user named it, for messages
    int root = -1;

    std::string shown(std::string_view relative) const { return shownPath + "/" + zip::printableName(relative); }

    // Opens the folder `relative` ("" for the target) one level at a time, never through a link.
    // With `create`, missing levels are made; without, a missing level gives no folder.
    std::optional<Folder> open(std::string_view relative, bool create) const
    {
        if (relative.empty()) {
            return Folder(root);
        }
        UniqueFd current;
        size_t start = 0;
        while (start <= relative.size()) {
            size_t end = relative.find('/', start);
            if (end == std::string_view::npos) {
                end = relative.size();
            }
            const std::string level(relative.substr(0, end));
            const std::string name(relative.substr(start, end - start));
            const int at = current ? current.get() : root;
            UniqueFd next = platform::openFolderBeneath(at, name, create);
            if (!next) {
                const int error = errno;
                platform::FileFacts facts;
                platform::factsBeneath(at, name, facts);
                if (facts.kind == FileKind::Missing && !create) {
                    return std::nullopt;
                }
                if (facts.kind == FileKind::SymbolicLink) {
                    throw Error("目标中的“" + shown(level) + "”是符号链接；为免把文件写到目标文件夹之外，已拒绝恢复");
                }
                if (facts.kind == FileKind::Regular || facts.kind == FileKind::Other) {
                    throw Error("无法创建文件夹：" + shown(level) + "（已有同名文件）");
                }
                throw Error("无法创建文件夹：" + shown(level) + "（" + fileErrorText(error) + "）");
            }
            current = std::move(next);
            start = end + 1;
        }
        return Folder(std::move(current));
    }
};

// The folder part of a member's path below the target; empty for a member at the top.
std::string memberFolder(const std::string& path)
{
    std::string folder = platform::parentOf(path);
    return folder == "." ? std::string() : folder;
}

std::string leafOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file written under its temporary name, waiting for its rename.
struct Written
{
    size_t member = 0;
    std::string folder; // relative to the target, "" for the target itself
    std::string leaf;
    std::string temporary;
};

// Extracts files on one worker thread, keeping the last folder it wrote into open.
class FileWriter
{
public:
    FileWriter(const Target& target, ByteSource& archive, const ExtractOptions& options)
        : m_target(target)
        , m_archive(archive)
        , m_options(options)
    {
    }

    // Writes the member under a temporary name beside its final one and returns that name.
    std::string write(const ZipMember& member, std::atomic<uint64_t>& bytesDone)
    {
        const std::string folderPath = memberFolder(member.path);
        const std::string leaf = leafOf(member.path);
        const std::string shown = m_target.shown(member.path);
        if (!m_folder || m_folderPath != folderPath) {
            m_folder.reset();
            m_folder = m_target.open(folderPath, false);
            if (!m_folder) {
                throw Error("无法写入文件：" + shown + "（它的文件夹在恢复时被移走了）");
            }
            m_folderPath = folderPath;
        }
        const int folder = m_folder->get();

        platform::FileFacts existing;
        if (!platform::factsBeneath(folder, leaf, existing)) {
            throw Error("无法写入文件：" + shown + "（" + fileErrorText(errno) + "）");
        }
        if (existing.kind == FileKind::Folder) {
            throw Error("无法恢复文件：" + shown + "（已有同名文件夹）");
        }
        const bool replacing = existing.kind == FileKind::Regular;

        static const uint32_t salt = std::random_device()();
        static std::atomic<uint32_t> counter {0};
        UniqueFd out;
        std::string temporary;
        for (int attempt = 0; attempt < 100 && !out; ++attempt) {
            char name[48];
            std::snprintf(name, sizeof name, ".trel-restore-%08x-%u.tmp", salt, unsigned(counter++));
            temporary = name;
            // A replaced file's bits are set below; a new one gets the usual 0666 less the umask.
            out = platform::createFileBeneath(folder, temporary, replacing ? 0600 : 0666);
            if (!out && errno != EEXIST) {
                throw Error("无法写入文件：" + shown + "（" + fileErrorText(errno) + "）");
            }
        }
        if (!out) {
            throw Error("无法写入文件：" + shown);
        }
        try {
            m_reader.read(m_archive, member, [&](const char* data, size_t length) {
                if (!platform::writeAll(out.get(), data, length)) {
                    throw Error("写入文件失败：" + shown + "（" + fileErrorText(errno) + "）");
                }
                bytesDone += length;
            });
            finish(out.get(), member, existing, replacing, shown);
            if (m_options.sync == SyncPolicy::EachFile && !platform::syncFile(out.get())) {
                throw Error("写入文件失败：" + shown + "（" + fileErrorText(errno) + "）");
            }
            // Larger files start for the disk now, so the one sync at the end waits less; small
            // ones cost more to start one by one than the sync takes for them together.
            if (m_options.sync == SyncPolicy::FileSystemOnce && member.size >= WriteBackFrom) {
                platform::startWriteBack(out.get());
            }
        } catch (...) {
            out.reset();
            platform::removeFileBeneath(folder, temporary);
            throw;
        }
        return temporary;
    }

private:
    // Time and permission bits of the written file.
    static void finish(
        int fd, const ZipMember& member, const platform::FileFacts& existing, bool replacing, const std::string& shown)
    {
        std::tm local {};
        if (zip::fromDosDateTime(member.modified, local)) {
            const std::time_t seconds = std::mktime(&local);
            if (seconds != std::time_t(-1)) {
                platform::setModifiedTime(fd, seconds);
            }
        }
        const bool fromDos = (member.versionMadeBy >> 8) == 0;
        const bool readOnly = fromDos && (member.externalAttributes & zip::DosReadOnly);
        bool ok = true;
        if (replacing) {
            unsigned mode = existing.mode & 0777;
            // The read-only attribute of an archive made on MS-DOS (as ours are) decides
            // writability.
            if (readOnly) {
                mode &= ~WriteBits;
            } else if (fromDos && !(mode & OwnerWrite)) {
                mode |= OwnerWrite;
            }
            ok = platform::setModeAndOwner(fd, mode, existing.owner, existing.group);
        } else if (readOnly) {
            platform::FileFacts written;
            ok = platform::factsOf(fd, written) && platform::setMode(fd, written.mode & 0777 & ~WriteBits);
        }
        if (!ok) {
            throw Error("无法设置文件权限：" + shown + "（" + fileErrorText(errno) + "）");
        }
    }

    const Target& m_target;
    ReadAheadSource m_archive;
    const ExtractOptions& m_options;
    MemberReader m_reader;
    std::optional<Folder> m_folder;
    std::string m_folderPath;
};

// Checks the target before anything is written: every name fits the file system, no folder on the
// way is a link or a file, no file to write is a folder.
void checkTarget(const Target& target,
                 const std::vector<ZipMember>& members,
                 const std::vector<size_t>& files,
                 const std::set<std::string>& folders)
{
    const size_t longest = platform::longestNameIn(target.root);
    for (const auto& m : members) {
        size_t start = 0;
        while (start < m.path.size()) {
            size_t end = m.path.find('/', start);
            if (end == std::string::npos) {
                end = m.path.size();
            }
            if (end - start > longest) {
                throw Error("无法恢复" + target.shown(m.path) + "：名称太长，文件系统最多容纳 "
                            + std::to_string(longest) + " 字节的名称");
            }
            start = end + 1;
        }
    }
    std::map<std::string, std::vector<std::string>> leavesByFolder;
    for (const auto& folder : folders) {
        leavesByFolder[folder];
    }
    for (size_t k : files) {
        leavesByFolder[memberFolder(members[k].path)].push_back(leafOf(members[k].path));
    }
    for (const auto& [folderPath, leaves] : leavesByFolder) {
        const std::optional<Folder> folder = target.open(folderPath, false);
        if (!folder) {
            continue; // made new below
        }
        for (const auto& leaf : leaves) {
            platform::FileFacts facts;
            if (platform::factsBeneath(folder->get(), leaf, facts) && facts.kind == FileKind::Folder) {
                throw Error("无法恢复文件：" + target.shown(folderPath.empty() ? leaf : folderPath + "/" + leaf)
                            + "（已有同名文件夹）");
            }
        }
    }
}

// Renames the written files into place, folder by folder, each folder synced after its renames.
// Companions the options name are removed just before their file is replaced, so that a stale
// journal is never applied to the restored file.
void putInPlace(const Target& target,
                const std::vector<ZipMember>& members,
                std::vector<Written>& written,
                const ExtractOptions& options)
{
    // Grouped by folder, so each folder is opened and synced once.
    std::sort(written.begin(), written.end(), [](const Written& a, const Written& b) {
        return std::tie(a.folder, a.leaf) < std::tie(b.folder, b.leaf);
    });
    std::optional<Folder> folder;
    std::string folderPath;
    auto syncFolder = [&] {
        if (folder && options.sync != SyncPolicy::None && !platform::syncFile(folder->get())) {
            throw Error("无法把恢复的文件写入磁盘：" + target.shown(folderPath) + "（" + fileErrorText(errno) + "）");
        }
    };
    for (auto& w : written) {
        const ZipMember& m = members[w.member];
        if (!folder || w.folder != folderPath) {
            syncFolder();
            folder.reset();
            folder = target.open(w.folder, false);
            folderPath = w.folder;
            if (!folder) {
                throw Error("无法替换文件：" + target.shown(m.path) + "（它的文件夹在恢复时被移走了）");
            }
        }
        const std::string& leaf = w.leaf;
        const auto companions = options.staleCompanions.find(m.path);
        if (companions != options.staleCompanions.end()) {
            for (const auto& suffix : companions->second) {
                if (!platform::removeFileBeneath(folder->get(), leaf + suffix)) {
                    throw Error("无法删除旧的" + target.shown(m.path + suffix) + "（" + fileErrorText(errno) + "）");
                }
            }
        }
        if (!platform::renameBeneath(folder->get(), w.temporary, leaf)) {
            throw Error("无法替换文件：" + target.shown(m.path) + "（" + fileErrorText(errno) + "）");
        }
        w.temporary.clear();
    }
    syncFolder();
    if (options.sync != SyncPolicy::None && !platform::syncFile(target.root)) {
        throw Error("无法把恢复的文件写入磁盘：" + target.shownPath + "（" + fileErrorText(errno) + "）");
    }
}

// Removes temporaries that were not renamed (after a failure); what cannot be reached stays.
void removeLeftovers(const Target& target, const std::vector<Written>& written)
{
    for (const auto& w : written) {
        if (w.temporary.empty()) {
            continue;
        }
        try {
            if (const auto folder = target.open(w.folder, false)) {
                platform::removeFileBeneath(folder->get(), w.temporary);
            }
        } catch (const std::exception&) {
        }
    }
}

} // namespace

ExtractSummary
extractArchive(const std::string& archivePath, const std::string& targetFolder, const ExtractOptions& options)
{
    FileSource archive(archivePath);
    ReadAheadSource directoryReader(archive);
    const std::vector<ZipMember> members = readDirectory(directoryReader);

    ExtractSummary summary;
    Progress progress;
    // The last member of a name wins, as if the members were written one after another.
    std::map<std::string, size_t> lastOfName;
    for (size_t i = 0; i < members.size(); ++i) {
        if (!members[i].folder) {
            lastOfName[members[i].path] = i;
        }
    }
    std::vector<size_t> files;
    std::set<std::string> folders;
    for (size_t i = 0; i < members.size(); ++i) {
        const ZipMember& m = members[i];
        if (m.folder) {
            folders.insert(m.path.substr(0, m.path.size() - 1));
            ++summary.folders;
        } else if (lastOfName[m.path] == i) {
            files.push_back(i);
            progress.bytesTotal += m.size;
            const std::string parent = memberFolder(m.path);
            if (!parent.empty()) {
                folders.insert(parent);
            }
        }
    }
    progress.filesTotal = files.size();

    std::error_code ec;
    fs::create_directories(targetFolder, ec);
    const UniqueFd root = platform::openFolder(targetFolder);
    if (!root) {
        throw Error("无法创建文件夹：" + targetFolder + "（" + fileErrorText(ec ? ec.value() : errno) + "）");
    }
    const Target target {targetFolder, root.get()};
    checkTarget(target, members, files, folders);
    for (const auto& folder : folders) {
        target.open(folder, true);
    }

    std::vector<Written> written(files.size());
    std::atomic<uint64_t> filesDone {0};
    std::atomic<uint64_t> bytesDone {0};
    auto report = [&] {
        progress.filesDone = filesDone;
        progress.bytesDone = bytesDone;
        if (options.progress) {
            options.progress(progress);
        }
    };
    auto syncAndPutInPlace = [&] {
        if (options.sync == SyncPolicy::FileSystemOnce && !files.empty() && !platform::syncFileSystemOf(target.root)) {
            throw Error("无法把恢复的文件写入磁盘：" + targetFolder + "（" + fileErrorText(errno) + "）");
        }
        std::erase_if(written, [](const Written& w) { return w.temporary.empty(); });
        putInPlace(target, members, written, options);
    };
    try {
        forEachItem(
            files.size(),
            options.threads,
            [&]() -> ItemWork {
                auto writer = std::make_shared<FileWriter>(target, archive, options);
                return [&, writer](size_t k) {
                    const ZipMember& m = members[files[k]];
                    written[k].member = files[k];
                    written[k].folder = memberFolder(m.path);
                    written[k].leaf = leafOf(m.path);
                    written[k].temporary = writer->write(m, bytesDone);
                    ++filesDone;
                };
            },
            report);
        syncAndPutInPlace();
    } catch (...) {
        // Files completed before the failure are kept, as if extracted one after another; the
        // failure itself is what the caller hears of.
        try {
            syncAndPutInPlace();
        } catch (const std::exception&) {
        }
        removeLeftovers(target, written);
        throw;
    }
    report();
    summary.files = files.size();
    summary.bytes = bytesDone;
    return summary;
}

} // namespace trel::backup
