#include "backup/ZipExtract.h"
#include "backup/ZipWorkers.h"
#include "core/TrelError.h"
#include "platform/Executable.h"
#include "platform/PathText.h"
#include "platform/RunFiles.h"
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
#include <set>
#include <span>
#include <unordered_map>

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
    // The folder's descriptor for keeping (only for a folder opened below the root).
    UniqueFd take() { return std::move(m_owned); }

private:
    UniqueFd m_owned;
    int m_fd;
};

// What the engine knows of the target while it works.
struct Target
{
    std::string shownPath; // the target folder as the user named it, for messages
    int root = -1;
    platform::RunFiles* run = nullptr; // names this run's temporaries
    std::set<std::string> madeFolders; // made empty by this run: nothing there to replace
    // Folders this run made below one that existed are made under a temporary name and renamed
    // into place once everything in them is written and on disk: what lies inside them can then
    // be written under its own name, with no rename per file. Folder path -> its name meanwhile.
    std::map<std::string, std::string> staged;

    // The name the folder `level` has on disk now.
    std::string diskLeaf(const std::string& level) const
    {
        const auto it = staged.find(level);
        if (it != staged.end()) {
            return it->second;
        }
        const auto slash = level.rfind('/');
        return slash == std::string::npos ? level : level.substr(slash + 1);
    }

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
            const std::string name
                = staged.empty() ? std::string(relative.substr(start, end - start)) : diskLeaf(level);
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
                    throw Error("目标中的“" + shown(level) + "”是符号链接；为避免把文件写到目标文件夹之外，已拒绝恢复");
                }
                if (facts.kind == FileKind::Regular || facts.kind == FileKind::Other) {
                    throw Error("无法创建文件夹：" + shown(level) + "（已有同名文件）");
                }
                throw Error("无法创建文件夹：" + shown(level) + "（" + platform::systemErrorText(error) + "）");
            }
            current = std::move(next);
            start = end + 1;
        }
        return Folder(std::move(current));
    }
};

// The folder part of a member's path below the target; empty for a member at the top.
std::string_view folderOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string memberFolder(std::string_view path)
{
    return std::string(folderOf(path));
}

std::string leafOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Where one file to extract stands. Kept per file until the end, so it holds only the number of
// its temporary name: the folder and leaf come from the member's path.
struct Written
{
    enum State : uint8_t {
        Pending, // not written (yet)
        Temporary, // written under the temporary name `temporary` stands for
        Direct, // written under its own name inside a staged folder
        Placed, // under its own name, where it stays
    };
    unsigned temporary = 0;
    State state = Pending;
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

    // Writes the member under a temporary name beside its final one (or, in a folder this run
    // made, under its own name) and records which in `written`.
    void write(const ZipMember& member, std::atomic<uint64_t>& bytesDone, Written& written)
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
        const bool direct = m_target.madeFolders.contains(folderPath);
        if (!direct && !platform::factsBeneath(folder, leaf, existing)) {
            throw Error("无法写入文件：" + shown + "（" + platform::systemErrorText(errno) + "）");
        }
        if (existing.kind == FileKind::Folder) {
            throw Error("无法恢复文件：" + shown + "（已有同名文件夹）");
        }
        const bool replacing = existing.kind == FileKind::Regular;

        if (m_newFileFolder != folder) {
            m_newFileMode = platform::newFileModeIn(folder, 0660);
            m_newFileFolder = folder;
        }
        UniqueFd out;
        std::string temporary;
        unsigned number = 0;
        for (int attempt = 0; attempt < 100 && !out; ++attempt) {
            if (!direct) {
                number = m_target.run->newTemporaryNumber();
            }
            temporary = direct ? leaf : m_target.run->temporaryName(number);
            // A replaced file's bits are set once it is written; a new one gets the folder's mode.
            out = platform::createFileBeneath(folder, temporary, replacing ? 0600 : m_newFileMode);
            if (!out && (direct || errno != EEXIST)) {
                throw Error("无法写入文件：" + shown + "（" + platform::systemErrorText(errno) + "）");
            }
        }
        if (!out) {
            throw Error("无法写入文件：" + shown);
        }
        try {
            m_reader.read(m_archive, member, [&](const char* data, size_t length) {
                if (!platform::writeAll(out.get(), data, length)) {
                    throw Error("写入文件失败：" + shown + "（" + platform::systemErrorText(errno) + "）");
                }
                bytesDone += length;
            });
            finish(out.get(), member, existing, replacing ? existing.mode & 0777 : m_newFileMode, replacing, shown);
            if (m_options.sync == SyncPolicy::EachFile && !platform::syncFile(out.get())) {
                throw Error("写入文件失败：" + shown + "（" + platform::systemErrorText(errno) + "）");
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
        written.temporary = number;
        written.state = direct ? Written::Direct : Written::Temporary;
    }

private:
    // The calendar time of a member's local MS-DOS time. mktime reads the time zone file and
    // takes a process-wide lock on every call, which costs more than writing a small file; the
    // start of each local hour is therefore looked up once, and the minutes and seconds added.
    std::optional<std::time_t> modifiedTime(zip::DosDateTime dos)
    {
        std::tm local {};
        if (!zip::fromDosDateTime(dos, local)) {
            return std::nullopt;
        }
        const uint32_t hour = uint32_t(dos.date) << 5 | uint32_t(local.tm_hour);
        auto known = m_hourStarts.find(hour);
        if (known == m_hourStarts.end()) {
            std::tm start = local;
            start.tm_min = 0;
            start.tm_sec = 0;
            known = m_hourStarts.emplace(hour, std::mktime(&start)).first;
        }
        if (known->second == std::time_t(-1)) {
            return std::nullopt;
        }
        return known->second + local.tm_min * 60 + local.tm_sec;
    }

    // Time and permission bits of the written file: those of the file it replaces, or `mode` for
    // a new one, less the write bits when the member is read-only.
    void finish(int fd,
                const ZipMember& member,
                const platform::FileFacts& existing,
                unsigned mode,
                bool replacing,
                const std::string& shown)
    {
        if (const auto seconds = modifiedTime(member.modified)) {
            platform::setModifiedTime(fd, *seconds);
        }
        const bool fromDos = (member.versionMadeBy >> 8) == 0;
        const bool readOnly = fromDos && (member.externalAttributes & zip::DosReadOnly);
        // The read-only attribute of an archive made on MS-DOS (as ours are) decides writability.
        if (readOnly) {
            mode &= ~WriteBits;
        } else if (replacing && fromDos && !(mode & OwnerWrite)) {
            mode |= OwnerWrite;
        }
        const bool ok = replacing ? platform::setModeAndOwner(fd, mode, existing.owner, existing.group)
                                  : platform::setMode(fd, mode);
        if (!ok) {
            throw Error("无法设置文件权限：" + shown + "（" + platform::systemErrorText(errno) + "）");
        }
    }

    const Target& m_target;
    ReadAheadSource m_archive;
    const ExtractOptions& m_options;
    MemberReader m_reader;
    std::optional<Folder> m_folder;
    std::string m_folderPath;
    int m_newFileFolder = -1;
    unsigned m_newFileMode = 0600;
    std::unordered_map<uint32_t, std::time_t> m_hourStarts; // local hour -> its first second
};

// Checks the target before anything is written: every name fits the file system, no folder on the
// way is a link or a file, no file to write is a folder.
void checkTarget(const Target& target,
                 const MemberList& members,
                 const std::vector<size_t>& files,
                 const std::set<std::string, std::less<>>& folders)
{
    const size_t longest = platform::longestNameIn(target.root);
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string_view path = members.path(i);
        size_t start = 0;
        while (start < path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string_view::npos) {
                end = path.size();
            }
            if (end - start > longest) {
                throw Error("无法恢复" + target.shown(path) + "：名称太长，文件系统最多容纳" + std::to_string(longest)
                            + "字节的名称");
            }
            start = end + 1;
        }
    }
    for (const auto& folder : folders) {
        target.open(folder, false); // fails when a level on the way is a link or a file
    }
    // The files by folder, so that each folder is opened once.
    std::vector<size_t> byFolder = files;
    std::stable_sort(byFolder.begin(), byFolder.end(), [&](size_t a, size_t b) {
        return folderOf(members.path(a)) < folderOf(members.path(b));
    });
    std::optional<Folder> folder;
    for (size_t i = 0; i < byFolder.size(); ++i) {
        const std::string_view path = members.path(byFolder[i]);
        const std::string_view folderPath = folderOf(path);
        if (i == 0 || folderPath != folderOf(members.path(byFolder[i - 1]))) {
            folder.reset();
            folder = target.open(folderPath, false);
        }
        if (!folder) {
            continue; // made new below
        }
        platform::FileFacts facts;
        if (platform::factsBeneath(folder->get(), leafOf(path), facts) && facts.kind == FileKind::Folder) {
            throw Error("无法恢复文件：" + target.shown(path) + "（已有同名文件夹）");
        }
    }
}

// Makes the folders the archive needs that are missing, parents first, and returns those it made.
// A new folder is shared as its parent is (setgid, the group may write), or private to the user.
// One made below a folder that existed is staged under a temporary name.
std::vector<std::string> makeFolders(Target& target, const std::set<std::string, std::less<>>& needed)
{
    std::set<std::string> levels;
    for (const auto& folder : needed) {
        for (size_t slash = folder.find('/'); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
            levels.insert(folder.substr(0, slash));
        }
        levels.insert(folder);
    }
    std::vector<std::string> made;
    std::set<std::string> madeSet;
    for (const auto& level : levels) { // a parent sorts before its children
        const std::string parentPath = memberFolder(level);
        const std::optional<Folder> parent = target.open(parentPath, false);
        const bool inMade = madeSet.contains(parentPath);
        platform::FileFacts facts;
        if (!inMade
            && (!parent || !platform::factsBeneath(parent->get(), leafOf(level), facts)
                || facts.kind != FileKind::Missing)) {
            target.open(level, true); // exists (or fails with the reason)
            continue;
        }
        if (!inMade) {
            std::string hidden;
            if (!target.run->makePrivateFolder(hidden, parent->get())) {
                throw Error("无法创建文件夹：" + target.shown(level) + "（" + platform::systemErrorText(errno) + "）");
            }
            target.staged[level] = hidden;
        }
        const std::optional<Folder> folder = target.open(level, true);
        platform::FileFacts parentFacts;
        const bool shared = platform::factsOf(parent->get(), parentFacts) && platform::isSharedFolder(parentFacts);
        if (!platform::setMode(folder->get(), shared ? 02770 : 0700)) {
            throw Error("无法设置文件夹权限：" + target.shown(level) + "（" + platform::systemErrorText(errno) + "）");
        }
        made.push_back(level);
        madeSet.insert(level);
    }
    return made;
}

// Renames the written files into place in the archive's order, so that a failure leaves exactly
// the files before it in place, then syncs every folder that got one. Companions the options name
// are removed just before their file is replaced, so that a stale journal is never applied to the
// restored file.
void putInPlace(Target& target,
                const MemberList& members,
                std::span<const size_t> files,
                std::span<Written> written,
                const ExtractOptions& options)
{
    std::optional<Folder> folder;
    std::string folderPath;
    std::set<std::string> touched;
    for (size_t k = 0; k < written.size(); ++k) {
        Written& w = written[k];
        if (w.state == Written::Placed) {
            continue;
        }
        if (w.state == Written::Direct) { // in place once its staged folder is
            w.state = Written::Placed;
            continue;
        }
        const std::string_view path = members.path(files[k]);
        if (!folder || folderOf(path) != folderPath) {
            folder.reset();
            folderPath = folderOf(path);
            folder = target.open(folderPath, false);
            if (!folder) {
                throw Error("无法替换文件：" + target.shown(path) + "（它的文件夹在恢复时被移走了）");
            }
            touched.insert(folderPath);
        }
        const std::string leaf = leafOf(path);
        const auto companions = options.staleCompanions.empty() ? options.staleCompanions.end()
                                                                : options.staleCompanions.find(std::string(path));
        if (companions != options.staleCompanions.end()) {
            for (const auto& suffix : companions->second) {
                if (!platform::removeFileBeneath(folder->get(), leaf + suffix)) {
                    throw Error("无法删除旧文件：" + target.shown(std::string(path) + suffix) + "（"
                                + platform::systemErrorText(errno) + "）");
                }
            }
        }
        if (!platform::renameBeneath(folder->get(), target.run->temporaryName(w.temporary), leaf)) {
            throw Error("无法替换文件：" + target.shown(path) + "（" + platform::systemErrorText(errno) + "）");
        }
        w.state = Written::Placed;
    }
    folder.reset();
    // Files synced one by one still need their names in the staged folders on disk before those
    // folders appear under their own names.
    if (options.sync == SyncPolicy::EachFile) {
        for (const auto& level : target.madeFolders) {
            const std::optional<Folder> made = target.open(level, false);
            if (made && !platform::syncFile(made->get())) {
                throw Error("无法把恢复的文件写入磁盘：" + target.shown(level) + "（" + platform::systemErrorText(errno)
                            + "）");
            }
        }
    }
    while (!target.staged.empty()) {
        const auto [level, hidden] = *target.staged.begin();
        const std::optional<Folder> parent = target.open(memberFolder(level), false);
        if (!parent || !platform::renameBeneath(parent->get(), hidden, leafOf(level))) {
            throw Error("无法创建文件夹：" + target.shown(level) + "（" + platform::systemErrorText(errno) + "）");
        }
        target.staged.erase(level);
        touched.insert(memberFolder(level));
    }
    if (options.sync == SyncPolicy::None) {
        return;
    }
    // The renames reach the disk by a sync of each folder that got one, or, when there are many
    // such folders (each sync commits the file system's journal), by one sync of the file system.
    // The latter also writes out whatever other programs have left unwritten there, so a few
    // folders are synced one by one.
    constexpr size_t FoldersSyncedOneByOne = 8;
    if (options.sync == SyncPolicy::FileSystemOnce && touched.size() >= FoldersSyncedOneByOne) {
        if (!written.empty() && !platform::syncFileSystemOf(target.root)) {
            throw Error("无法把恢复的文件写入磁盘：" + target.shownPath + "（" + platform::systemErrorText(errno)
                        + "）");
        }
        return;
    }
    touched.insert(std::string());
    for (const auto& path : touched) {
        const std::optional<Folder> synced = target.open(path, false);
        if (synced && !platform::syncFile(synced->get())) {
            throw Error("无法把恢复的文件写入磁盘：" + target.shown(path) + "（" + platform::systemErrorText(errno)
                        + "）");
        }
    }
}

// Removes the files written but not put in place (after a failure); what cannot be reached stays.
void removeLeftovers(const Target& target,
                     const MemberList& members,
                     std::span<const size_t> files,
                     std::span<Written> written)
{
    for (size_t k = 0; k < written.size(); ++k) {
        Written& w = written[k];
        if (w.state != Written::Temporary && w.state != Written::Direct) {
            continue;
        }
        const std::string_view path = members.path(files[k]);
        try {
            if (const auto folder = target.open(folderOf(path), false)) {
                platform::removeFileBeneath(
                    folder->get(), w.state == Written::Direct ? leafOf(path) : target.run->temporaryName(w.temporary));
            }
        } catch (const std::exception&) {
        }
        w.state = Written::Pending;
    }
}

// After a failure, removes the folders this run made that none of the kept members needs; they
// are empty unless someone else wrote into them, and then they stay.
void removeUnneededFolders(Target& target,
                           const std::vector<std::string>& made,
                           const MemberList& members,
                           size_t keptMembers)
{
    std::set<std::string, std::less<>> needed;
    for (size_t i = 0; i < keptMembers; ++i) {
        const std::string_view member = members.path(i);
        std::string_view path = members.folder(i) ? member.substr(0, member.size() - 1) : folderOf(member);
        while (!path.empty() && needed.emplace(path).second) {
            path = folderOf(path);
        }
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (needed.contains(*it)) {
            continue;
        }
        try {
            const auto parent = target.open(memberFolder(*it), false);
            if (parent && platform::removeEmptyFolderBeneath(parent->get(), target.diskLeaf(*it))) {
                target.staged.erase(*it);
            }
        } catch (const std::exception&) {
        }
    }
}

// The members that give a file, in the archive's order. The last member of a name wins, as if the
// members were written one after another.
std::vector<size_t> filesToWrite(const MemberList& members)
{
    std::vector<size_t> byPath;
    for (size_t i = 0; i < members.size(); ++i) {
        if (!members.folder(i)) {
            byPath.push_back(i);
        }
    }
    std::stable_sort(
        byPath.begin(), byPath.end(), [&](size_t a, size_t b) { return members.path(a) < members.path(b); });
    std::vector<bool> replaced(members.size());
    for (size_t i = 1; i < byPath.size(); ++i) {
        if (members.path(byPath[i - 1]) == members.path(byPath[i])) {
            replaced[byPath[i - 1]] = true;
        }
    }
    std::vector<size_t> files;
    for (size_t i : byPath) {
        if (!replaced[i]) {
            files.push_back(i);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The target below `base`, opened as the header says.
UniqueFd openTarget(const std::string& base, const std::string& relative, std::string& shown)
{
    const std::string basePath = base.empty() ? std::string(".") : base;
    std::error_code ec;
    fs::create_directories(basePath, ec);
    UniqueFd root = platform::openFolder(basePath);
    if (!root) {
        throw Error("无法创建文件夹：" + basePath + "（" + platform::systemErrorText(ec ? ec.value() : errno) + "）");
    }
    shown = base;
    if (relative.empty()) {
        return root;
    }
    while (!shown.empty() && shown.back() == '/') {
        shown.pop_back();
    }
    const Target below {shown, root.get(), nullptr, {}, {}};
    std::optional<Folder> target = below.open(relative, true);
    shown += "/" + relative;
    return target->take();
}

} // namespace

ExtractSummary
extractArchive(const std::string& archivePath, const std::string& targetFolder, const ExtractOptions& options)
{
    return extractArchiveBelow(archivePath, targetFolder, std::string(), options);
}

ExtractSummary extractArchiveBelow(const std::string& archivePath,
                                   const std::string& base,
                                   const std::string& relative,
                                   const ExtractOptions& options)
{
    FileSource archive(archivePath);
    ReadAheadSource directoryReader(archive);
    const MemberList members = readMemberList(directoryReader);

    ExtractSummary summary;
    Progress progress;
    const std::vector<size_t> files = filesToWrite(members);
    std::set<std::string, std::less<>> folders;
    for (size_t i = 0; i < members.size(); ++i) {
        if (members.folder(i)) {
            const std::string_view path = members.path(i);
            folders.emplace(path.substr(0, path.size() - 1));
            ++summary.folders;
        }
    }
    for (size_t i : files) {
        progress.bytesTotal += members.dataSize(i);
        const std::string_view parent = folderOf(members.path(i));
        if (!parent.empty()) {
            folders.emplace(parent);
        }
    }
    progress.filesTotal = files.size();

    std::string shownTarget;
    const UniqueFd root = openTarget(base, relative, shownTarget);
    // Temporaries a killed restore left in the target go before this run makes its own.
    platform::removeDeadRunFiles(root.get(), true);
    const std::unique_ptr<platform::RunFiles> run = platform::RunFiles::begin(root.get());
    if (!run) {
        throw Error("无法写入目标文件夹：" + shownTarget + "（" + platform::systemErrorText(errno) + "）");
    }
    Target target {shownTarget, root.get(), run.get(), {}, {}};
    checkTarget(target, members, files, folders);
    const std::vector<std::string> madeFolders = makeFolders(target, folders);
    target.madeFolders.insert(madeFolders.begin(), madeFolders.end());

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
    auto syncAndPutInPlace = [&](std::span<Written> ready) {
        if (options.sync == SyncPolicy::FileSystemOnce && !ready.empty() && !platform::syncFileSystemOf(target.root)) {
            throw Error("无法把恢复的文件写入磁盘：" + shownTarget + "（" + platform::systemErrorText(errno) + "）");
        }
        putInPlace(target, members, files, ready, options);
    };
    try {
        forEachItem(
            files.size(),
            options.threads,
            [&]() -> ItemWork {
                auto writer = std::make_shared<FileWriter>(target, archive, options);
                return [&, writer](size_t k) {
                    writer->write(members[files[k]], bytesDone, written[k]);
                    ++filesDone;
                };
            },
            report);
        syncAndPutInPlace(written);
    } catch (const std::exception& e) {
        // As if extracted one after another: the files before the first that failed are kept,
        // none after it, whichever worker got further.
        auto prefix = [&](auto done) {
            size_t n = 0;
            while (n < written.size() && done(written[n])) {
                ++n;
            }
            return n;
        };
        const size_t kept = prefix([](const Written& w) { return w.state != Written::Pending; });
        removeLeftovers(
            target, members, std::span<const size_t>(files).subspan(kept), std::span(written).subspan(kept));
        removeUnneededFolders(target, madeFolders, members, kept < files.size() ? files[kept] : members.size());
        try {
            syncAndPutInPlace(std::span(written).first(kept));
        } catch (const std::exception&) {
        }
        const size_t placed = prefix([](const Written& w) { return w.state == Written::Placed; });
        removeLeftovers(target, members, files, written);
        // A folder still staged (its rename failed) goes with what is in it.
        for (const auto& [level, hidden] : target.staged) {
            try {
                if (const auto parent = target.open(memberFolder(level), false)) {
                    platform::removeTreeBeneath(parent->get(), hidden);
                }
            } catch (const std::exception&) {
            }
        }
        throw Error(std::string(e.what()) + "（已恢复在此之前的" + std::to_string(placed) + "个文件，其余"
                    + std::to_string(files.size() - placed) + "个文件未恢复）");
    }
    report();
    summary.files = files.size();
    summary.bytes = bytesDone;
    return summary;
}

} // namespace trel::backup
