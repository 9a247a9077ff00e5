#include "backup/ZipArchive.h"
#include "backup/ZipWorkers.h"
#include "core/TrelError.h"
#include "platform/Executable.h"
#include "platform/SafeFs.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace trel::backup {

namespace {

// Inflate buffer sizes; the round-trip tests generate files around them.
constexpr size_t InflateInputSize = 1 << 18;
constexpr size_t InflateOutputSize = 1 << 18;

[[noreturn]] void damaged(const std::string& why)
{
    throw Error("备份文件已损坏或不是有效的 ZIP 文件：" + why);
}

std::string quoted(std::string_view name)
{
    return "“" + zip::printableName(name) + "”";
}

} // namespace

std::string fileErrorText(int error)
{
    switch (error) {
    case ENAMETOOLONG:
        return "名称或路径太长，文件系统无法容纳";
    case ENOSPC:
        return "磁盘空间不足";
    case EACCES:
    case EPERM:
        return "没有权限";
    case ELOOP:
        return "路径中有符号链接";
    default:
        return platform::systemErrorText(error);
    }
}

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
    platform::UniqueFd fd = platform::openForReading(path);
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            throw Error("备份文件不存在：" + path);
        }
        throw Error("无法打开备份文件：" + path + "（" + fileErrorText(errno) + "）");
    }
    platform::FileFacts facts;
    if (!platform::factsOf(fd.get(), facts)) {
        throw Error("无法读取备份文件：" + path + "（" + fileErrorText(errno) + "）");
    }
    if (facts.kind != platform::FileKind::Regular) {
        throw Error("备份文件不存在：" + path + "（这不是一个普通文件）");
    }
    m_size = facts.size;
    m_fd = std::move(fd);
}

void FileSource::read(uint64_t offset, void* buffer, size_t length)
{
    if (offset > m_size || length > m_size - offset) {
        damaged("数据超出文件末尾");
    }
    size_t got = 0;
    if (!platform::readAt(m_fd.get(), offset, buffer, length, got)) {
        throw Error("无法读取备份文件：" + m_path + "（" + fileErrorText(errno) + "）");
    }
    if (got != length) {
        throw Error("无法读取备份文件：" + m_path + "（文件在读取时被截断）");
    }
}

namespace {

constexpr size_t ReadAheadWindow = 1 << 20;
constexpr size_t ReadThrough = 64 * 1024;

} // namespace

ReadAheadSource::ReadAheadSource(ByteSource& source)
    : m_source(source)
{
}

void ReadAheadSource::read(uint64_t offset, void* buffer, size_t length)
{
    if (offset >= m_start && offset - m_start <= m_filled && length <= m_filled - (offset - m_start)) {
        if (length) {
            std::memcpy(buffer, m_window.data() + (offset - m_start), length);
        }
        return;
    }
    const uint64_t available = offset < m_source.size() ? m_source.size() - offset : 0;
    if (length >= ReadThrough || available < length) {
        m_source.read(offset, buffer, length); // large, or beyond the end: the source says why
        return;
    }
    const size_t fill = size_t(std::min<uint64_t>(ReadAheadWindow, available));
    if (m_window.size() < fill) {
        m_window.resize(fill);
    }
    m_source.read(offset, m_window.data(), fill);
    m_start = offset;
    m_filled = fill;
    std::memcpy(buffer, m_window.data(), length);
}

namespace {

[[noreturn]] void tooMany(uint64_t entries)
{
    throw Error("备份文件中的条目太多：共 " + std::to_string(entries) + " 个，超过了最多 65535 个的限制，无法恢复");
}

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
            unsigned char locator[20];
            source.read(end.position - 20, locator, sizeof locator);
            if (zip::get32(locator) == zip::Zip64LocatorSignature) {
                // The ZIP64 end record tells the real number of entries.
                const uint64_t recordOffset
                    = uint64_t(zip::get32(locator + 8)) | (uint64_t(zip::get32(locator + 12)) << 32);
                unsigned char record[40];
                if (recordOffset < end.position && end.position - recordOffset >= sizeof record) {
                    source.read(recordOffset, record, sizeof record);
                    const uint64_t entries
                        = uint64_t(zip::get32(record + 32)) | (uint64_t(zip::get32(record + 36)) << 32);
                    if (zip::get32(record) == 0x06064b50 && entries > zip::MaxMembers) {
                        tooMany(entries);
                    }
                }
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

namespace {

// The bytes one member takes: its local header, name, extra field and data.
struct Extent
{
    uint64_t begin = 0;
    uint64_t end = 0;
    std::string name;
};

// Members that share bytes let a small archive unpack into a huge amount of data (an "overlap"
// bomb); no writer makes them.
void checkApart(std::vector<Extent>& extents)
{
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
    for (size_t i = 1; i < extents.size(); ++i) {
        if (extents[i].begin < extents[i - 1].end) {
            throw Error("备份文件中的成员" + quoted(extents[i - 1].name) + "与" + quoted(extents[i].name)
                        + "的数据相互重叠（重叠的成员可把很小的文件解压成巨量数据），已拒绝恢复");
        }
    }
}

// A name used for a file and, in other members, as a folder cannot be restored.
void checkFileFolderConflicts(const std::vector<ZipMember>& members)
{
    std::set<std::string_view> folders;
    for (const auto& m : members) {
        const std::string_view path(m.path);
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            folders.insert(path.substr(0, slash));
        }
    }
    for (const auto& m : members) {
        if (!m.folder && folders.count(m.path)) {
            throw Error("备份文件中的" + quoted(m.path) + "既是文件又是文件夹，无法恢复");
        }
    }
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
    std::vector<Extent> extents;
    extents.reserve(end.entries);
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
        m.headerOffset = headerOffset;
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
        extents.push_back({m.headerOffset, m.dataOffset + m.compressedSize, m.name});
        std::string why;
        m.path = zip::safeRelativePath(m.name, why);
        if (m.path == "./") {
            continue; // a folder entry for the target itself, as "cd dir && bsdtar -cf x.zip ." writes
        }
        if (m.path.empty()) {
            throw Error("备份文件中有不安全的成员名称" + quoted(m.name) + "（" + why + "），已拒绝恢复");
        }
        m.folder = m.path.back() == '/';
        if (m.folder && m.size != 0) {
            damaged("文件夹条目带有数据");
        }
        members.push_back(std::move(m));
    }
    if (at != directory.size()) {
        // A writer that knows no ZIP64 keeps only the low 16 bits of a larger count.
        uint64_t found = end.entries;
        for (size_t next = at; next + zip::CentralHeaderSize <= directory.size()
             && zip::get32(d + next) == zip::CentralHeaderSignature;) {
            ++found;
            next += zip::CentralHeaderSize + zip::get16(d + next + 28) + zip::get16(d + next + 30)
                + zip::get16(d + next + 32);
        }
        if (found > zip::MaxMembers) {
            tooMany(found);
        }
        damaged("中央目录的大小与记录不符");
    }
    checkApart(extents);
    checkFileFolderConflicts(members);
    return members;
}

struct MemberReader::State
{
    z_stream stream {};
    std::string input = std::string(InflateInputSize, '\0');
    std::string output = std::string(InflateOutputSize, '\0');
};

MemberReader::MemberReader()
    : m_state(std::make_unique<State>())
{
    if (inflateInit2(&m_state->stream, -15) != Z_OK) {
        throw Error("解压库初始化失败");
    }
}

MemberReader::~MemberReader()
{
    inflateEnd(&m_state->stream);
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
            damaged("成员" + quoted(member.name) + "的数据比记录的长");
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(data), uInt(length));
        sink(data, length);
    };
    auto nextInput = [&] {
        const size_t piece = size_t(std::min<uint64_t>(remaining, s.input.size()));
        source.read(offset, s.input.data(), piece);
        offset += piece;
        remaining -= piece;
        return piece;
    };
    if (member.method == zip::MethodStored) {
        while (remaining > 0) {
            const size_t piece = nextInput();
            emit(s.input.data(), piece);
        }
    } else {
        inflateReset(&s.stream);
        s.stream.avail_in = 0;
        for (;;) {
            // More input only when inflate has used all it had: with the output buffer full it
            // may still hold output for input it has already taken.
            if (s.stream.avail_in == 0 && remaining > 0) {
                const size_t piece = nextInput();
                s.stream.next_in = reinterpret_cast<Bytef*>(s.input.data());
                s.stream.avail_in = uInt(piece);
            }
            s.stream.next_out = reinterpret_cast<Bytef*>(s.output.data());
            s.stream.avail_out = uInt(s.output.size());
            const int result = inflate(&s.stream, Z_NO_FLUSH);
            emit(s.output.data(), s.output.size() - s.stream.avail_out);
            if (result == Z_STREAM_END) {
                break;
            }
            if (result == Z_BUF_ERROR && s.stream.avail_in == 0 && remaining == 0) {
                damaged("成员" + quoted(member.name) + "的压缩数据不完整");
            }
            if (result != Z_OK) {
                damaged("成员" + quoted(member.name) + "的压缩数据有误");
            }
        }
        if (s.stream.avail_in != 0 || remaining != 0) {
            damaged("成员" + quoted(member.name) + "的压缩数据后有多余的字节");
        }
    }
    if (produced != member.size) {
        damaged("成员" + quoted(member.name) + "的数据长度与记录不符");
    }
    if (uint32_t(crc) != member.crc) {
        damaged("成员" + quoted(member.name) + "的 CRC-32 校验失败");
    }
}

std::vector<ZipMember> verifyArchive(const std::string& archivePath, unsigned threads)
{
    FileSource archive(archivePath);
    ReadAheadSource directoryReader(archive);
    std::vector<ZipMember> members = readDirectory(directoryReader);
    forEachItem(members.size(),
                threads,
                [&]() -> ItemWork {
                    auto reader = std::make_shared<MemberReader>();
                    auto source = std::make_shared<ReadAheadSource>(archive);
                    return [&, reader, source](size_t k) {
                        if (!members[k].folder) {
                            reader->read(*source, members[k], [](const char*, size_t) {});
                        }
                    };
                },
                {});
    return members;
}

} // namespace trel::backup
