#include "backup/ZipArchive.h"
#include "backup/ZipWorkers.h"
#include "core/TrelError.h"
#include "platform/Executable.h"
#include "platform/SafeFs.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

namespace trel::backup {

namespace {

// Inflate buffer sizes; the round-trip tests generate files around them.
constexpr size_t InflateInputSize = 1 << 18;
constexpr size_t InflateOutputSize = 1 << 18;

[[noreturn]] void damaged(const std::string& why)
{
    throw Error("备份文件已损坏或不是有效的ZIP文件：" + why);
}

std::string quoted(std::string_view name)
{
    return "“" + zip::printableName(name) + "”";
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
    platform::UniqueFd fd = platform::openForReading(path);
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            throw Error("备份文件不存在：" + path);
        }
        throw Error("无法打开备份文件：" + path + "（" + platform::systemErrorText(errno) + "）");
    }
    platform::FileFacts facts;
    if (!platform::factsOf(fd.get(), facts)) {
        throw Error("无法读取备份文件：" + path + "（" + platform::systemErrorText(errno) + "）");
    }
    if (facts.kind != platform::FileKind::Regular) {
        throw Error("备份文件不是普通文件：" + path);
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
        throw Error("无法读取备份文件：" + m_path + "（" + platform::systemErrorText(errno) + "）");
    }
    if (got != length) {
        throw Error("无法读取备份文件：" + m_path + "（文件在读取时被截断）");
    }
}

namespace {

constexpr size_t ReadAheadWindow
    = 256 * 1024; // several sources may be open at once: one per thread, and the directory's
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

struct EndRecord
{
    uint64_t entries = 0;
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0;
    // Where the directory must end: at the ZIP64 end record when there is one, else at the end
    // record.
    uint64_t directoryLimit = 0;
    // Bytes put before the archive (a self-extracting program, a header added by a transfer):
    // every offset the archive records is short by as much.
    uint64_t shift = 0;
    bool zip64 = false;
};

// The end record's values at `position`, taken from the ZIP64 end record when a locator stands
// before it. Returns "" when the central directory they describe lies inside the file and starts
// where they say; otherwise the reason it does not check out.
std::string endRecordAt(ByteSource& source, uint64_t position, const unsigned char* p, EndRecord& end)
{
    end = EndRecord {};
    end.directoryLimit = position;
    if (position >= zip::Zip64LocatorSize) {
        unsigned char locator[zip::Zip64LocatorSize];
        source.read(position - zip::Zip64LocatorSize, locator, sizeof locator);
        if (zip::get32(locator) == zip::Zip64LocatorSignature) {
            if (zip::get32(locator + 4) != 0 || zip::get32(locator + 16) > 1) {
                return "不支持分卷的ZIP文件";
            }
            const uint64_t recordOffset = zip::get64(locator + 8);
            const uint64_t locatorOffset = position - zip::Zip64LocatorSize;
            if (recordOffset > locatorOffset || locatorOffset - recordOffset < zip::Zip64EndRecordSize) {
                return "ZIP64中央目录结束记录的位置超出文件范围";
            }
            unsigned char record[zip::Zip64EndRecordSize];
            source.read(recordOffset, record, sizeof record);
            if (zip::get32(record) != zip::Zip64EndRecordSignature) {
                return "找不到ZIP64中央目录结束记录";
            }
            if (zip::get32(record + 16) != 0 || zip::get32(record + 20) != 0
                || zip::get64(record + 24) != zip::get64(record + 32)) {
                return "不支持分卷的ZIP文件";
            }
            end.zip64 = true;
            end.entries = zip::get64(record + 32);
            end.directorySize = zip::get64(record + 40);
            end.directoryOffset = zip::get64(record + 48);
            end.directoryLimit = recordOffset;
        }
    }
    if (!end.zip64) {
        if (zip::get16(p + 4) != 0 || zip::get16(p + 6) != 0 || zip::get16(p + 8) != zip::get16(p + 10)) {
            return "不支持分卷的ZIP文件";
        }
        end.entries = zip::get16(p + 10);
        end.directorySize = zip::get32(p + 12);
        end.directoryOffset = zip::get32(p + 16);
    }
    if (end.directoryOffset > end.directoryLimit || end.directorySize > end.directoryLimit - end.directoryOffset) {
        return "中央目录超出文件范围";
    }
    // The directory ends where the record after it begins. When it ends before, bytes were put
    // before the archive, and the directory must be found that much further on; a record found
    // among trailing bytes by chance does not lead to one.
    end.shift = end.directoryLimit - end.directoryOffset - end.directorySize;
    if (end.shift != 0 && (end.entries == 0 || end.zip64)) {
        return "中央目录不在记录所说的位置";
    }
    end.directoryOffset += end.shift;
    // Every entry takes at least a header: a count the directory cannot hold is no count.
    if (end.entries > end.directorySize / zip::CentralHeaderSize) {
        return "中央目录的条目数与记录不符";
    }
    if (end.directorySize >= 4) {
        unsigned char signature[4];
        source.read(end.directoryOffset, signature, sizeof signature);
        if (zip::get32(signature) != zip::CentralHeaderSignature) {
            return "中央目录不在记录所说的位置";
        }
    }
    return {};
}

// Looks for the end record from the end of the file backwards, over the last 64 KiB + 22 bytes
// (the longest comment and the record itself), as other readers do. Bytes after the record or
// after its comment (padding added by a transfer, a trailing signature) are allowed: the last
// record whose central directory checks out is taken. Junk longer than that window is not
// looked through. When no candidate checks out, the reason given for the last one is the error.
EndRecord findEndRecord(ByteSource& source)
{
    const uint64_t size = source.size();
    if (size == 0) {
        throw Error("备份文件是空的（0字节），里面没有可恢复的数据");
    }
    if (size < zip::EndRecordSize) {
        damaged("文件太短");
    }
    const uint64_t window = std::min<uint64_t>(size, zip::EndRecordSize + zip::MaxCommentSize);
    std::string tail(window, '\0');
    source.read(size - window, tail.data(), window);
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    std::string firstProblem;
    for (uint64_t i = window - zip::EndRecordSize + 1; i-- > 0;) {
        const unsigned char* p = bytes + i;
        if (zip::get32(p) != zip::EndRecordSignature || i + zip::EndRecordSize + zip::get16(p + 20) > window) {
            continue;
        }
        EndRecord end;
        const std::string problem = endRecordAt(source, size - window + i, p, end);
        if (problem.empty()) {
            return end;
        }
        if (firstProblem.empty()) {
            firstProblem = problem;
        }
    }
    if (firstProblem == "不支持分卷的ZIP文件") {
        throw Error(firstProblem);
    }
    damaged(firstProblem.empty() ? "找不到中央目录结束记录" : firstProblem);
}

// The body of the first extra block with `tag`. Absent when the block is missing; Truncated when
// the blocks run past the end of the field before it is found.
enum class ExtraBlock { Found, Absent, Truncated };

ExtraBlock findExtraBlock(std::string_view extra, uint16_t tag, std::string_view& body)
{
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    size_t i = 0;
    while (i + 4 <= extra.size()) {
        const uint16_t length = zip::get16(p + i + 2);
        if (i + 4 + length > extra.size()) {
            return ExtraBlock::Truncated;
        }
        if (zip::get16(p + i) == tag) {
            body = extra.substr(i + 4, length);
            return ExtraBlock::Found;
        }
        i += 4 + length;
    }
    return ExtraBlock::Absent;
}

// Replaces the values whose classic fields hold their largest value by the 64-bit ones of the
// ZIP64 extra field, which carries them in this order. A classic archive may carry that field
// for values that fit (some writers always add it); those values stay as the classic fields
// say. Without the field a largest value is taken as it stands.
void applyZip64Extra(std::string_view extra, const std::initializer_list<uint64_t*>& values, std::string_view name)
{
    std::string_view body;
    const ExtraBlock block = findExtraBlock(extra, zip::Zip64ExtraTag, body);
    size_t at = 0;
    for (uint64_t* value : values) {
        if (*value != zip::Classic32Max || block == ExtraBlock::Absent) {
            continue;
        }
        if (block == ExtraBlock::Truncated || at + 8 > body.size()) {
            damaged("成员" + quoted(name) + "的ZIP64扩展字段被截断");
        }
        *value = zip::get64(reinterpret_cast<const unsigned char*>(body.data() + at));
        at += 8;
    }
}

// The UTF-8 name of an Info-ZIP Unicode Path field whose CRC-32 matches the stored name.
bool unicodePathName(std::string_view extra, std::string_view storedName, std::string& name)
{
    std::string_view body;
    if (findExtraBlock(extra, zip::UnicodePathTag, body) != ExtraBlock::Found || body.size() < 5 || body[0] != 1) {
        return false;
    }
    const uint32_t crc = zip::get32(reinterpret_cast<const unsigned char*>(body.data() + 1));
    const uLong actual = crc32(0, reinterpret_cast<const Bytef*>(storedName.data()), uInt(storedName.size()));
    const std::string_view candidate = body.substr(5);
    if (crc != actual || !zip::isValidUtf8(candidate)) {
        return false;
    }
    name.assign(candidate);
    return true;
}

bool madeOnDosFileSystem(uint16_t versionMadeBy)
{
    const unsigned host = versionMadeBy >> 8;
    return host == 0 || host == 6 || host == 11 || host == 14; // FAT, HPFS, NTFS, VFAT
}

// One central directory entry as stored.
struct CentralEntry
{
    ZipMember member;
    std::string bytes; // name, extra field, comment
    size_t nameLength = 0;
    size_t extraLength = 0;

    std::string_view storedName() const { return std::string_view(bytes).substr(0, nameLength); }
    std::string_view extra() const { return std::string_view(bytes).substr(nameLength, extraLength); }
};

// Reads the entry at `at` of a directory ending at `directoryEnd`, and moves `at` past it.
void readCentralEntry(ByteSource& directory, uint64_t& at, uint64_t directoryEnd, CentralEntry& entry)
{
    unsigned char c[zip::CentralHeaderSize];
    if (directoryEnd - at < zip::CentralHeaderSize) {
        damaged("中央目录的条目数与记录不符");
    }
    directory.read(at, c, sizeof c);
    if (zip::get32(c) != zip::CentralHeaderSignature) {
        damaged("中央目录的条目数与记录不符");
    }
    ZipMember& m = entry.member;
    m = ZipMember {};
    m.versionMadeBy = zip::get16(c + 4);
    m.flags = zip::get16(c + 8);
    m.method = zip::get16(c + 10);
    m.modified.time = zip::get16(c + 12);
    m.modified.date = zip::get16(c + 14);
    m.crc = zip::get32(c + 16);
    m.compressedSize = zip::get32(c + 20);
    m.size = zip::get32(c + 24);
    entry.nameLength = zip::get16(c + 28);
    entry.extraLength = zip::get16(c + 30);
    const size_t commentLength = zip::get16(c + 32);
    m.externalAttributes = zip::get32(c + 38);
    m.headerOffset = zip::get32(c + 42);
    const size_t variable = entry.nameLength + entry.extraLength + commentLength;
    if (directoryEnd - at - zip::CentralHeaderSize < variable) {
        damaged("中央目录条目超出目录范围");
    }
    entry.bytes.resize(variable);
    directory.read(at + zip::CentralHeaderSize, entry.bytes.data(), variable);
    at += zip::CentralHeaderSize + variable;
    applyZip64Extra(entry.extra(), {&m.size, &m.compressedSize, &m.headerOffset}, entry.storedName());
}

void checkMethod(const ZipMember& m)
{
    if (m.flags & zip::FlagEncrypted) {
        throw Error("不支持加密的ZIP文件");
    }
    if (m.method != zip::MethodStored && m.method != zip::MethodDeflated) {
        throw Error("不支持的压缩方法" + std::to_string(m.method) + "（只支持存储和deflate）");
    }
    if (m.method == zip::MethodStored && m.compressedSize != m.size) {
        damaged("存储的成员大小不一致");
    }
}

// Checks that the member's local header agrees with its central entry and that its data lies in
// the data area (before `dataEnd`); sets the data's offset. Returns the local name and extra.
std::string checkLocalHeader(ByteSource& source, const CentralEntry& entry, uint64_t dataEnd, ZipMember& m)
{
    if (m.headerOffset > dataEnd || dataEnd - m.headerOffset < zip::LocalHeaderSize) {
        damaged("本地文件头超出数据区");
    }
    unsigned char local[zip::LocalHeaderSize];
    source.read(m.headerOffset, local, sizeof local);
    const size_t localNameLength = zip::get16(local + 26);
    const size_t localExtraLength = zip::get16(local + 28);
    if (zip::get32(local) != zip::LocalHeaderSignature || zip::get16(local + 8) != m.method
        || localNameLength != entry.nameLength) {
        damaged("本地文件头与中央目录不符");
    }
    m.dataOffset = m.headerOffset + zip::LocalHeaderSize + localNameLength + localExtraLength;
    if (m.dataOffset > dataEnd || dataEnd - m.dataOffset < m.compressedSize) {
        damaged("成员数据超出数据区");
    }
    std::string nameAndExtra(localNameLength + localExtraLength, '\0');
    source.read(m.headerOffset + zip::LocalHeaderSize, nameAndExtra.data(), nameAndExtra.size());
    if (std::string_view(nameAndExtra).substr(0, localNameLength) != entry.storedName()) {
        damaged("本地文件头与中央目录不符");
    }
    if (!(zip::get16(local + 6) & zip::FlagDataDescriptor)) {
        uint64_t compressedSize = zip::get32(local + 18);
        uint64_t size = zip::get32(local + 22);
        applyZip64Extra(
            std::string_view(nameAndExtra).substr(localNameLength), {&size, &compressedSize}, entry.storedName());
        if (zip::get32(local + 14) != m.crc || compressedSize != m.compressedSize || size != m.size) {
            damaged("本地文件头与中央目录不符");
        }
    }
    return nameAndExtra;
}

// The member's name in UTF-8: from an Info-ZIP Unicode Path field, else the stored bytes as the
// UTF-8 flag or the making system says.
void decodeName(const CentralEntry& entry, std::string_view localExtra, ZipMember& m)
{
    const std::string_view storedName = entry.storedName();
    if (unicodePathName(localExtra, storedName, m.name)) {
        return;
    }
    if (m.flags & zip::FlagUtf8) {
        if (!zip::isValidUtf8(storedName)) {
            damaged("成员名称不是有效的UTF-8");
        }
        m.name.assign(storedName);
    } else if (!madeOnDosFileSystem(m.versionMadeBy) && zip::isValidUtf8(storedName)) {
        // Unix archivers (Info-ZIP zip among them) store the system's UTF-8 names as they are,
        // without the flag; code page 437 belongs to names from DOS and Windows.
        m.name.assign(storedName);
    } else {
        m.name = zip::cp437ToUtf8(storedName);
    }
}

// The bytes one member takes: its local header, name, extra field and data.
struct Extent
{
    uint64_t begin = 0;
    uint64_t end = 0;
    std::string_view name;
};

// Members that share bytes let a small archive unpack into a huge amount of data (an "overlap"
// bomb); no writer makes them. The `count` extents are ordered through indices, which take less
// memory than a copy of them.
void checkApart(size_t count, const std::function<Extent(size_t)>& extent)
{
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return extent(a).begin < extent(b).begin; });
    for (size_t i = 1; i < order.size(); ++i) {
        const Extent previous = extent(order[i - 1]);
        const Extent current = extent(order[i]);
        if (current.begin < previous.end) {
            throw Error("备份文件中的成员" + quoted(previous.name) + "与" + quoted(current.name)
                        + "的数据区重叠，疑为恶意构造，已拒绝恢复");
        }
    }
}

// A name used for a file and, in other members, as a folder cannot be restored.
// `path(i)` is the i-th of `count` member paths; a folder's ends in "/".
void checkFileFolderConflicts(size_t count, const std::function<std::string_view(size_t)>& path)
{
    std::set<std::string_view> folders;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view p = path(i);
        for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1)) {
            folders.insert(p.substr(0, slash));
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string_view p = path(i);
        if (p.back() != '/' && folders.count(p)) {
            throw Error("备份文件中的" + quoted(p) + "既是文件又是文件夹，无法恢复");
        }
    }
}

// The number of entries found must be the one recorded. A writer without ZIP64 keeps only the
// low 16 bits of a larger count in the classic end record; such a count is taken for what it is.
void checkEntryCount(const EndRecord& end, uint64_t found)
{
    const bool wrapped = !end.zip64 && found > zip::Classic16Max && (found & 0xFFFF) == end.entries;
    if (found != end.entries && !wrapped) {
        damaged("中央目录的条目数与记录不符");
    }
}

} // namespace

namespace {

// Reads and checks the central directory entry by entry as readDirectory describes, handing each
// member (the entry naming the target itself left out, into `others`) to `visit`, after
// `expect(count)` with the number the end record gives. The checks that need every member at
// once are the caller's.
void walkDirectory(ByteSource& source,
                   const std::function<void(uint64_t)>& expect,
                   const std::function<void(ZipMember&)>& visit,
                   std::vector<Extent>& others)
{
    const EndRecord end = findEndRecord(source);
    expect(end.entries);
    // The directory is read through its own window, so that it and the local headers (read
    // through the caller's) do not push each other out.
    ReadAheadSource directory(source);
    const uint64_t directoryEnd = end.directoryOffset + end.directorySize;
    CentralEntry entry;
    uint64_t found = 0;
    for (uint64_t at = end.directoryOffset; at < directoryEnd; ++found) {
        readCentralEntry(directory, at, directoryEnd, entry);
        ZipMember& m = entry.member;
        if (m.headerOffset > end.directoryOffset - end.shift) {
            damaged("本地文件头超出数据区");
        }
        m.headerOffset += end.shift;
        checkMethod(m);
        const std::string local = checkLocalHeader(source, entry, end.directoryOffset, m);
        decodeName(entry, std::string_view(local).substr(entry.nameLength), m);
        std::string why;
        m.path = zip::safeRelativePath(m.name, why);
        if (m.path == "./") {
            // A folder entry for the target itself, as "cd dir && bsdtar -cf x.zip ." writes.
            others.push_back({m.headerOffset, m.dataOffset + m.compressedSize, "./"});
            continue;
        }
        if (m.path.empty()) {
            throw Error("备份文件中有不安全的成员名称" + quoted(m.name) + "（" + why + "），已拒绝恢复");
        }
        m.folder = m.path.back() == '/';
        if (m.folder && m.size != 0) {
            damaged("文件夹条目带有数据");
        }
        visit(m);
    }
    checkEntryCount(end, found);
}

// Reads every member of `members` back from the archive and checks its size and CRC-32.
void inflateAll(ByteSource& archive, size_t count, const std::function<ZipMember(size_t)>& member, unsigned threads)
{
    forEachItem(count,
                threads,
                [&]() -> ItemWork {
                    auto reader = std::make_shared<MemberReader>();
                    auto source = std::make_shared<ReadAheadSource>(archive);
                    return [&, reader, source](size_t k) {
                        const ZipMember m = member(k);
                        if (!m.folder) {
                            reader->read(*source, m, [](const char*, size_t) {});
                        }
                    };
                },
                {});
}

} // namespace

namespace {

// The fields a ZipMember and a MemberList record share, from one to the other.
template <class From, class To>
void copyFixedFields(const From& from, To& to)
{
    to.headerOffset = from.headerOffset;
    to.dataOffset = from.dataOffset;
    to.compressedSize = from.compressedSize;
    to.size = from.size;
    to.crc = from.crc;
    to.externalAttributes = from.externalAttributes;
    to.versionMadeBy = from.versionMadeBy;
    to.flags = from.flags;
    to.method = from.method;
    to.modified = from.modified;
    to.folder = from.folder;
}

} // namespace

void MemberList::add(const ZipMember& m)
{
    Record r;
    copyFixedFields(m, r);
    r.text = m_text.size();
    r.pathLength = uint32_t(m.path.size());
    r.nameLength = m.name == m.path ? 0 : uint32_t(m.name.size());
    m_text += m.path;
    if (r.nameLength) {
        m_text += m.name;
    }
    m_records.push_back(r);
}

std::string_view MemberList::path(size_t i) const
{
    return std::string_view(m_text).substr(m_records[i].text, m_records[i].pathLength);
}

std::string_view MemberList::name(size_t i) const
{
    const Record& r = m_records[i];
    return r.nameLength ? std::string_view(m_text).substr(r.text + r.pathLength, r.nameLength) : path(i);
}

ZipMember MemberList::operator[](size_t i) const
{
    ZipMember m;
    copyFixedFields(m_records[i], m);
    m.name.assign(name(i));
    m.path.assign(path(i));
    return m;
}

MemberList readMemberList(ByteSource& source)
{
    MemberList members;
    std::vector<Extent> others;
    walkDirectory(
        source, [&](uint64_t entries) { members.reserve(entries); }, [&](ZipMember& m) { members.add(m); }, others);
    checkApart(members.size() + others.size(), [&](size_t i) {
        return i < members.size() ? Extent {members.begin(i), members.end(i), members.name(i)}
                                  : others[i - members.size()];
    });
    checkFileFolderConflicts(members.size(), [&](size_t i) { return members.path(i); });
    return members;
}

std::vector<ZipMember> readDirectory(ByteSource& source)
{
    const MemberList list = readMemberList(source);
    std::vector<ZipMember> members;
    members.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        members.push_back(list[i]);
    }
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
        damaged("成员" + quoted(member.name) + "的CRC-32校验失败");
    }
}

MemberList verifyArchive(const std::string& archivePath, unsigned threads)
{
    FileSource archive(archivePath);
    ReadAheadSource directoryReader(archive);
    MemberList members = readMemberList(directoryReader);
    inflateAll(
        archive, members.size(), [&](size_t k) { return members[k]; }, threads);
    return members;
}

void verifyArchiveHolds(const std::string& archivePath,
                        size_t count,
                        const std::function<ExpectedMember(size_t)>& expected,
                        unsigned threads)
{
    // Where each member's data lies; the names, sizes and CRC-32s are the expected ones, once
    // each has been found to be the member's and the name its own path.
    struct Stored
    {
        uint64_t headerOffset = 0;
        uint64_t dataOffset = 0;
        uint64_t compressedSize = 0;
        uint16_t method = 0;
    };
    FileSource archive(archivePath);
    ReadAheadSource directoryReader(archive);
    std::vector<Stored> stored;
    std::vector<Extent> others;
    walkDirectory(
        directoryReader,
        [&](uint64_t) { stored.reserve(count); },
        [&](ZipMember& m) {
            const size_t i = stored.size();
            const ExpectedMember e = i < count ? expected(i) : ExpectedMember {};
            if (i >= count || m.name != e.name || m.path != m.name || m.crc != e.crc || m.size != e.size) {
                throw Error("成员" + quoted(m.name) + "与写入的不符");
            }
            stored.push_back({m.headerOffset, m.dataOffset, m.compressedSize, m.method});
        },
        others);
    if (stored.size() != count) {
        throw Error("成员数与写入的不符");
    }
    checkApart(stored.size() + others.size(), [&](size_t i) {
        if (i >= stored.size()) {
            return others[i - stored.size()];
        }
        return Extent {stored[i].headerOffset, stored[i].dataOffset + stored[i].compressedSize, expected(i).name};
    });
    checkFileFolderConflicts(count, [&](size_t i) { return expected(i).name; });
    inflateAll(
        archive,
        stored.size(),
        [&](size_t k) {
            const ExpectedMember e = expected(k);
            ZipMember m;
            m.name.assign(e.name);
            m.folder = m.name.back() == '/';
            m.method = stored[k].method;
            m.crc = e.crc;
            m.compressedSize = stored[k].compressedSize;
            m.size = e.size;
            m.dataOffset = stored[k].dataOffset;
            return m;
        },
        threads);
}

} // namespace trel::backup
