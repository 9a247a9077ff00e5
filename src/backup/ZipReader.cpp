#include "backup/ZipArchive.h"
#include "core/TrelError.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace trel::backup {

namespace {

[[noreturn]] void damaged(const std::string& why)
{
    throw Error("备份文件已损坏或不是有效的 ZIP 文件：" + why);
}

} // namespace

void MemorySource::read(uint64_t offset, void* buffer, size_t length)
{
    if (offset > m_size || length > m_size - offset) {
        damaged("数据超出文件末尾");
    }
    if (length) {
        std::memcpy(buffer, m_data + offset, length);
    }
}

FileSource::FileSource(const std::string& path)
    : m_path(path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw Error("备份文件不存在：" + path);
    }
    m_file = std::fopen(path.c_str(), "rb");
    if (!m_file) {
        throw Error("无法打开备份文件：" + path + "（" + systemErrorText(errno) + "）");
    }
    std::setvbuf(m_file, nullptr, _IONBF, 0);
    if (std::fseek(m_file, 0, SEEK_END) != 0) {
        std::fclose(m_file);
        throw Error("无法读取备份文件：" + path);
    }
    m_size = uint64_t(std::ftell(m_file));
    m_position = m_size;
}

FileSource::~FileSource()
{
    std::fclose(m_file);
}

void FileSource::read(uint64_t offset, void* buffer, size_t length)
{
    if (offset > m_size || length > m_size - offset) {
        damaged("数据超出文件末尾");
    }
    if (offset != m_position && std::fseek(m_file, long(offset), SEEK_SET) != 0) {
        throw Error("无法读取备份文件：" + m_path + "（" + systemErrorText(errno) + "）");
    }
    const size_t got = std::fread(buffer, 1, length, m_file);
    m_position = offset + got;
    if (got != length) {
        throw Error("无法读取备份文件：" + m_path
                    + (std::ferror(m_file) ? "（" + systemErrorText(errno) + "）" : "（文件被截断）"));
    }
}

namespace {

struct EndRecord
{
    uint64_t position = 0;
    uint32_t entries = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
};

EndRecord findEndRecord(ByteSource& source)
{
    const uint64_t size = source.size();
    if (size == 0) {
        throw Error("备份文件是空的（0 字节），里面没有可恢复的数据");
    }
    if (size < zip::EndRecordSize) {
        damaged("文件太短");
    }
    const uint64_t window = std::min<uint64_t>(size, zip::EndRecordSize + 0xFFFF);
    std::string tail(window, '\0');
    source.read(size - window, tail.data(), window);
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    for (uint64_t i = window - zip::EndRecordSize + 1; i-- > 0;) {
        const unsigned char* p = bytes + i;
        if (zip::get32(p) != zip::EndRecordSignature || i + zip::EndRecordSize + zip::get16(p + 20) != window) {
            continue;
        }
        EndRecord end;
        end.position = size - window + i;
        if (zip::get16(p + 4) != 0 || zip::get16(p + 6) != 0 || zip::get16(p + 8) != zip::get16(p + 10)) {
            throw Error("不支持分卷的 ZIP 文件");
        }
        end.entries = zip::get16(p + 10);
        end.directorySize = zip::get32(p + 12);
        end.directoryOffset = zip::get32(p + 16);
        if (end.position >= 20) {
            unsigned char locator[4];
            source.read(end.position - 20, locator, 4);
            if (zip::get32(locator) == zip::Zip64LocatorSignature) {
                throw Error("不支持 ZIP64 格式的备份文件");
            }
        }
        if (uint64_t(end.directoryOffset) + end.directorySize > end.position) {
            damaged("中央目录超出文件范围");
        }
        return end;
    }
    damaged("找不到中央目录结束记录");
}

// The UTF-8 name of an Info-ZIP Unicode Path field whose CRC-32 matches the stored name.
bool unicodePathName(std::string_view extra, std::string_view storedName, std::string& name)
{
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t i = 0;
    while (i + 4 <= extra.size()) {
        const uint16_t tag = zip::get16(p + i);
        const uint16_t length = zip::get16(p + i + 2);
        if (i + 4 + length > extra.size()) {
            return false;
        }
        if (tag == zip::UnicodePathTag && length >= 5 && p[i + 4] == 1) {
            const uint32_t crc = zip::get32(p + i + 5);
            const uLong actual = crc32(0, reinterpret_cast<const Bytef*>(storedName.data()), uInt(storedName.size()));
            std::string_view candidate = extra.substr(i + 9, length - 5);
            if (crc == actual && zip::isValidUtf8(candidate)) {
                name.assign(candidate);
                return true;
            }
        }
        i += 4 + length;
    }
    return false;
}

bool madeOnDosFileSystem(uint16_t versionMadeBy)
{
    const unsigned host = versionMadeBy >> 8;
    return host == 0 || host == 6 || host == 11 || host == 14; // FAT, HPFS, NTFS, VFAT
}

} // namespace

std::vector<ZipMember> readDirectory(ByteSource& source)
{
    const EndRecord end = findEndRecord(source);
    std::string directory(end.directorySize, '\0');
    source.read(end.directoryOffset, directory.data(), directory.size());
    const auto* d = reinterpret_cast<const unsigned char*>(directory.data());

    std::vector<ZipMember> members;
    members.reserve(end.entries);
    size_t at = 0;
    for (uint32_t n = 0; n < end.entries; ++n) {
        if (at + zip::CentralHeaderSize > directory.size() || zip::get32(d + at) != zip::CentralHeaderSignature) {
            damaged("中央目录的条目数与记录不符");
        }
        const unsigned char* c = d + at;
        ZipMember m;
        m.versionMadeBy = zip::get16(c + 4);
        m.flags = zip::get16(c + 8);
        m.method = zip::get16(c + 10);
        m.modified.time = zip::get16(c + 12);
        m.modified.date = zip::get16(c + 14);
        m.crc = zip::get32(c + 16);
        m.compressedSize = zip::get32(c + 20);
        m.size = zip::get32(c + 24);
        const size_t nameLength = zip::get16(c + 28);
        const size_t extraLength = zip::get16(c + 30);
        const size_t commentLength = zip::get16(c + 32);
        m.externalAttributes = zip::get32(c + 38);
        const uint32_t headerOffset = zip::get32(c + 42);
        const size_t entrySize = zip::CentralHeaderSize + nameLength + extraLength + commentLength;
        if (at + entrySize > directory.size()) {
            damaged("中央目录条目超出目录范围");
        }
        const std::string_view storedName(directory.data() + at + zip::CentralHeaderSize, nameLength);
        at += entrySize;

        if (m.flags & zip::FlagEncrypted) {
            throw Error("不支持加密的 ZIP 文件");
        }
        if (m.method != zip::MethodStored && m.method != zip::MethodDeflated) {
            throw Error("不支持的压缩方法 " + std::to_string(m.method) + "（只支持存储和 deflate）");
        }
        if (m.method == zip::MethodStored && m.compressedSize != m.size) {
            damaged("存储的成员大小不一致");
        }

        // The local header must agree with the central entry.
        if (uint64_t(headerOffset) + zip::LocalHeaderSize > end.directoryOffset) {
            damaged("本地文件头超出数据区");
        }
        unsigned char local[zip::LocalHeaderSize];
        source.read(headerOffset, local, sizeof local);
        const size_t localNameLength = zip::get16(local + 26);
        const size_t localExtraLength = zip::get16(local + 28);
        const uint16_t localFlags = zip::get16(local + 6);
        if (zip::get32(local) != zip::LocalHeaderSignature || zip::get16(local + 8) != m.method
            || localNameLength != nameLength) {
            damaged("本地文件头与中央目录不符");
        }
        if (!(localFlags & zip::FlagDataDescriptor)
            && (zip::get32(local + 14) != m.crc || zip::get32(local + 18) != m.compressedSize
                || zip::get32(local + 22) != m.size)) {
            damaged("本地文件头与中央目录不符");
        }
        m.dataOffset = uint64_t(headerOffset) + zip::LocalHeaderSize + localNameLength + localExtraLength;
        if (m.dataOffset + m.compressedSize > end.directoryOffset) {
            damaged("成员数据超出数据区");
        }
        std::string localNameAndExtra(localNameLength + localExtraLength, '\0');
        source.read(headerOffset + zip::LocalHeaderSize, localNameAndExtra.data(), localNameAndExtra.size());
        const std::string_view localName(localNameAndExtra.data(), localNameLength);
        if (localName != storedName) {
            damaged("本地文件头与中央目录不符");
        }

        if (!unicodePathName(std::string_view(localNameAndExtra).substr(localNameLength), localName, m.name)) {
            if (m.flags & zip::FlagUtf8) {
                if (!zip::isValidUtf8(storedName)) {
                    damaged("成员名称不是有效的 UTF-8");
                }
                m.name.assign(storedName);
            } else if (!madeOnDosFileSystem(m.versionMadeBy) && zip::isValidUtf8(storedName)) {
                // Unix archivers (Info-ZIP zip among them) store the system's UTF-8 names as they
                // are, without the flag; code page 437 belongs to names from DOS and Windows.
                m.name.assign(storedName);
            } else {
                m.name = zip::cp437ToUtf8(storedName);
            }
        }
        std::string why;
        m.path = zip::safeRelativePath(m.name, why);
        if (m.path == "./") {
            continue; // a folder entry for the target itself, as "cd dir && bsdtar -cf x.zip ." writes
        }
        if (m.path.empty()) {
            throw Error("备份文件中有不安全的成员名称“" + m.name + "”（" + why + "），已拒绝恢复");
        }
        m.folder = m.path.back() == '/';
        if (m.folder && m.size != 0) {
            damaged("文件夹条目带有数据");
        }
        members.push_back(std::move(m));
    }
    if (at != directory.size()) {
        damaged("中央目录的大小与记录不符");
    }
    return members;
}

struct MemberReader::State
{
    z_stream stream {};
    std::string input = std::string(1 << 18, '\0');
    std::string output = std::string(1 << 18, '\0');
};

MemberReader::MemberReader()
    : m_state(new State)
{
    if (inflateInit2(&m_state->stream, -15) != Z_OK) {
        delete m_state;
        throw Error("解压库初始化失败");
    }
}

MemberReader::~MemberReader()
{
    inflateEnd(&m_state->stream);
    delete m_state;
}

void MemberReader::read(ByteSource& source,
                        const ZipMember& member,
                        const std::function<void(const char*, size_t)>& sink)
{
    State& s = *m_state;
    uLong crc = crc32(0, nullptr, 0);
    uint64_t produced = 0;
    uint64_t offset = member.dataOffset;
    uint64_t remaining = member.compressedSize;
    auto emit = [&](const char* data, size_t length) {
        produced += length;
        if (produced > member.size) {
            damaged("成员“" + member.name + "”的数据比记录的长");
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), uInt(length));
        sink(data, length);
    };
    if (member.method == zip::MethodStored) {
        while (remaining > 0) {
            const size_t piece = size_t(std::min<uint64_t>(remaining, s.input.size()));
            source.read(offset, s.input.data(), piece);
            offset += piece;
            remaining -= piece;
            emit(s.input.data(), piece);
        }
    } else {
        inflateReset(&s.stream);
        bool ended = false;
        s.stream.avail_in = 0;
        while (!ended) {
            if (s.stream.avail_in == 0) {
                if (remaining == 0) {
                    damaged("成员“" + member.name + "”的压缩数据不完整");
                }
                const size_t piece = size_t(std::min<uint64_t>(remaining, s.input.size()));
                source.read(offset, s.input.data(), piece);
                offset += piece;
                remaining -= piece;
                s.stream.next_in = reinterpret_cast<Bytef*>(s.input.data());
                s.stream.avail_in = uInt(piece);
            }
            s.stream.next_out = reinterpret_cast<Bytef*>(s.output.data());
            s.stream.avail_out = uInt(s.output.size());
            const int result = inflate(&s.stream, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                ended = true;
            } else if (result != Z_OK && !(result == Z_BUF_ERROR && s.stream.avail_in == 0)) {
                damaged("成员“" + member.name + "”的压缩数据有误");
            }
            emit(s.output.data(), s.output.size() - s.stream.avail_out);
        }
        if (s.stream.avail_in != 0 || remaining != 0) {
            damaged("成员“" + member.name + "”的压缩数据后有多余的字节");
        }
    }
    if (produced != member.size) {
        damaged("成员“" + member.name + "”的数据长度与记录不符");
    }
    if (uint32_t(crc) != member.crc) {
        damaged("成员“" + member.name + "”的 CRC-32 校验失败");
    }
}

namespace {

// Creates `relative` (a folder path) below `root`, one level at a time. A level that exists as a
// symbolic link is accepted only when it leads to a folder inside the root.
void makeFolderInside(const fs::path& root, const std::string& relative, std::set<std::string>& made)
{
    std::string sofar;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (!sofar.empty()) {
            sofar.push_back('/');
        }
        sofar.append(relative, start, end - start);
        start = end + 1;
        if (!made.insert(sofar).second) {
            continue;
        }
        const fs::path level = root / sofar;
        std::error_code ec;
        const auto status = fs::symlink_status(level, ec);
        if (status.type() == fs::file_type::not_found) {
            if (!fs::create_directory(level, ec) && ec) {
                throw Error("无法创建文件夹：" + level.string() + "（" + ec.message() + "）");
            }
            continue;
        }
        if (status.type() == fs::file_type::symlink) {
            const fs::path resolved = fs::canonical(level, ec);
            const std::string inside = root.string() + "/";
            if (ec || resolved.string().compare(0, inside.size(), inside) != 0 || !fs::is_directory(resolved)) {
                throw Error("目标中的符号链接指向目标文件夹之外，已拒绝恢复：" + level.string());
            }
            continue;
        }
        if (status.type() != fs::file_type::directory) {
            throw Error("无法创建文件夹：" + level.string() + "（已有同名文件）");
        }
    }
}

struct FileCloser
{
    void operator()(std::FILE* f) const
    {
        if (f) {
            std::fclose(f);
        }
    }
};

std::atomic<uint32_t> temporaryCounter {0};

// Extracts one file member: temporary name in its folder, verified, then renamed into place.
void extractFile(ByteSource& archive,
                 MemberReader& reader,
                 const ZipMember& member,
                 const fs::path& root,
                 std::atomic<uint64_t>& bytesDone)
{
    const fs::path finalPath = root / member.path;
    const fs::path folder = finalPath.parent_path();
    static const uint32_t salt = std::random_device()();
    std::unique_ptr<std::FILE, FileCloser> out;
    std::string temporary;
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        char leaf[48];
        std::snprintf(leaf, sizeof leaf, ".trel-restore-%08x-%u.tmp", salt, unsigned(temporaryCounter++));
        temporary = (folder / leaf).string();
        out.reset(std::fopen(temporary.c_str(), "wbx"));
        if (!out && errno != EEXIST) {
            throw Error("无法写入文件：" + finalPath.string() + "（" + systemErrorText(errno) + "）");
        }
    }
    if (!out) {
        throw Error("无法写入文件：" + finalPath.string());
    }
    std::setvbuf(out.get(), nullptr, _IONBF, 0);
    try {
        reader.read(archive, member, [&](const char* data, size_t length) {
            if (length && std::fwrite(data, 1, length, out.get()) != length) {
                throw Error("写入文件失败：" + finalPath.string() + "（" + systemErrorText(errno) + "）");
            }
            bytesDone += length;
        });
        if (std::fclose(out.release()) != 0) {
            throw Error("写入文件失败：" + finalPath.string() + "（" + systemErrorText(errno) + "）");
        }
        std::tm local {};
        if (zip::fromDosDateTime(member.modified, local)) {
            const std::time_t seconds = std::mktime(&local);
            if (seconds != std::time_t(-1)) {
                std::error_code ignored;
                fs::last_write_time(temporary,
                                    std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(seconds)),
                                    ignored);
            }
        }
        if ((member.versionMadeBy >> 8) == 0 && (member.externalAttributes & zip::DosReadOnly)) {
            std::error_code ignored;
            fs::permissions(temporary,
                            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove,
                            ignored);
        }
        std::error_code ec;
        fs::rename(temporary, finalPath, ec);
        if (ec) {
            throw Error("无法替换文件：" + finalPath.string() + "（" + ec.message() + "）");
        }
    } catch (...) {
        out.reset();
        std::remove(temporary.c_str());
        throw;
    }
}

} // namespace

ExtractSummary
extractArchive(const std::string& archivePath, const std::string& targetFolder, const ExtractOptions& options)
{
    FileSource archive(archivePath);
    const std::vector<ZipMember> members = readDirectory(archive);

    std::error_code ec;
    fs::create_directories(targetFolder, ec);
    const fs::path root = fs::canonical(targetFolder, ec);
    if (ec || !fs::is_directory(root)) {
        throw Error("无法创建文件夹：" + targetFolder + (ec ? "（" + ec.message() + "）" : std::string()));
    }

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
            const auto slash = m.path.rfind('/');
            if (slash != std::string::npos) {
                folders.insert(m.path.substr(0, slash));
            }
        }
    }
    progress.filesTotal = files.size();
    std::set<std::string> made;
    for (const auto& folder : folders) {
        makeFolderInside(root, folder, made);
    }
    // A file must not land where a symbolic link out of the target already sits: renaming over a
    // link replaces the link itself, so only the folders needed checking.

    const unsigned wanted = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    const unsigned threads = unsigned(std::min<size_t>(wanted, std::max<size_t>(files.size(), 1)));
    std::atomic<size_t> next {0};
    std::atomic<uint64_t> filesDone {0};
    std::atomic<uint64_t> bytesDone {0};
    std::atomic<bool> failed {false};
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = threads;
    std::string firstError;

    auto work = [&] {
        try {
            FileSource source(archivePath);
            MemberReader reader;
            for (;;) {
                const size_t k = next++;
                if (k >= files.size() || failed) {
                    break;
                }
                extractFile(source, reader, members[files[k]], root, bytesDone);
                ++filesDone;
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            if (!failed.exchange(true)) {
                firstError = e.what();
            }
        }
        std::lock_guard lock(mutex);
        --running;
        finished.notify_all();
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) {
        pool.emplace_back(work);
    }
    {
        std::unique_lock lock(mutex);
        for (;;) {
            progress.filesDone = filesDone;
            progress.bytesDone = bytesDone;
            if (options.progress) {
                lock.unlock();
                options.progress(progress);
                lock.lock();
            }
            if (finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
                break;
            }
        }
    }
    for (auto& t : pool) {
        t.join();
    }
    if (failed) {
        throw Error(firstError);
    }
    progress.filesDone = filesDone;
    progress.bytesDone = bytesDone;
    if (options.progress) {
        options.progress(progress);
    }
    summary.files = files.size();
    summary.bytes = bytesDone;
    return summary;
}

} // namespace trel::backup
