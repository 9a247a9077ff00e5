#include "backup/ZipArchive.h"
#include "core/TrelError.h"
#include "platform/Executable.h"
#include "platform/RunFiles.h"
#include "platform/SafeFs.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

namespace trel::backup {

namespace {

// `relative` is the folder's member-name prefix: "" or ending in "/".
void listFolder(const fs::path& folder, const std::string& relative, std::vector<PackSource>& sources)
{
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        throw Error("无法读取文件夹：" + folder.string() + "（" + platform::systemErrorText(ec.value()) + "）");
    }
    std::vector<std::pair<fs::path, std::string>> subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code typeError;
        const fs::file_type type = it->symlink_status(typeError).type();
        if (type == fs::file_type::regular) {
            sources.push_back({it->path().string(), relative + it->path().filename().string()});
        } else if (type == fs::file_type::directory) {
            subfolders.emplace_back(it->path(), relative + it->path().filename().string() + "/");
        }
    }
    if (ec) {
        throw Error("无法读取文件夹：" + folder.string() + "（" + platform::systemErrorText(ec.value()) + "）");
    }
    for (const auto& [path, name] : subfolders) {
        listFolder(path, name, sources);
    }
}

} // namespace

std::vector<PackSource> listFolderFiles(const std::string& folder)
{
    std::vector<PackSource> sources;
    listFolder(fs::path(folder), std::string(), sources);
    sources.shrink_to_fit(); // kept through the whole pack
    return sources;
}

namespace {

constexpr size_t DictionarySize = 32768;
constexpr size_t MaxJobsInFlight = 64;
constexpr size_t MaxInputInFlight = 8u << 20;
// Small members travel to the workers together, so that a folder of many small files does not
// pay a hand-over between threads for each of them.
constexpr size_t MaxPiecesPerJob = 32;
constexpr size_t MaxBatchedInput = 64u << 10;
constexpr size_t MaxPiecesInFlight = 256;

// One piece of one member. Pieces after the first are primed with the last 32 KiB of the piece
// before and end with a sync flush, so their outputs joined in order form one deflate stream.
struct Piece
{
    size_t member = 0;
    bool first = false;
    bool last = false;
    std::string input;
    std::string dictionary;
    std::string output;
    uint64_t inputSize = 0;
    uint32_t crc = 0;
};

// Pieces compressed one after another on a worker thread: one piece of a large member, or
// several small members whole.
struct Job
{
    std::vector<Piece> pieces;
    uint64_t inputSize = 0;
    bool done = false;
    std::string error;
};

class ZStream
{
public:
    explicit ZStream(int level)
    {
        if (deflateInit2(&m_stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw Error("压缩库初始化失败");
        }
    }
    ~ZStream() { deflateEnd(&m_stream); }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    z_stream* get() { return &m_stream; }

private:
    z_stream m_stream {};
};

// Deflates pieces. A piece whose samples do not shrink (already compressed images, videos,
// archives) goes out in stored blocks, as deflate would end up writing it anyway, without the
// cost of searching it for matches.
class Deflater
{
public:
    Deflater()
        : m_compress(Z_DEFAULT_COMPRESSION)
        , m_store(Z_NO_COMPRESSION)
        , m_probe(Z_BEST_SPEED)
    {
    }

    void run(Job& job)
    {
        for (Piece& piece : job.pieces) {
            run(piece);
        }
    }

private:
    void run(Piece& piece)
    {
        piece.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(piece.input.data()), uInt(piece.input.size())));
        const bool store = looksIncompressible(piece.input);
        z_stream* stream = store ? m_store.get() : m_compress.get();
        deflateReset(stream);
        if (!store && !piece.dictionary.empty()) {
            deflateSetDictionary(
                stream, reinterpret_cast<const Bytef*>(piece.dictionary.data()), uInt(piece.dictionary.size()));
        }
        // Compressed into the worker's own buffer, grown once and reused, so a piece costs neither
        // clearing a bound-sized buffer nor shrinking it afterwards: the piece gets exactly its bytes.
        const size_t bound = deflateBound(stream, uLong(piece.input.size())) + 64;
        if (m_output.size() < bound) {
            m_output.resize(bound);
        }
        stream->next_in = reinterpret_cast<Bytef*>(piece.input.data());
        stream->avail_in = uInt(piece.input.size());
        size_t produced = 0;
        const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            stream->next_out = reinterpret_cast<Bytef*>(m_output.data() + produced);
            stream->avail_out = uInt(m_output.size() - produced);
            const int result = deflate(stream, flush);
            produced = m_output.size() - stream->avail_out;
            if (result == Z_STREAM_END || (flush == Z_SYNC_FLUSH && result == Z_OK && stream->avail_out > 0)) {
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                throw Error("压缩失败");
            }
            m_output.resize(m_output.size() * 2);
        }
        piece.output.assign(m_output.data(), produced);
        std::string().swap(piece.input);
        std::string().swap(piece.dictionary);
    }

    static constexpr size_t SampleSize = 8192;
    static constexpr size_t MinProbedPiece = 8 * SampleSize;

    // True when samples from the start, middle and end of the piece all stay at 97 % or more of
    // their size with the fastest compression.
    bool looksIncompressible(const std::string& input)
    {
        if (input.size() < MinProbedPiece) {
            return false;
        }
        unsigned char out[SampleSize + 256];
        for (const size_t at : {size_t(0), input.size() / 2, input.size() - SampleSize}) {
            z_stream* probe = m_probe.get();
            deflateReset(probe);
            probe->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + at));
            probe->avail_in = uInt(SampleSize);
            probe->next_out = out;
            probe->avail_out = uInt(sizeof out);
            if (deflate(probe, Z_FINISH) != Z_STREAM_END || probe->total_out * 100 < SampleSize * 97) {
                return false;
            }
        }
        return true;
    }

    ZStream m_compress;
    ZStream m_store;
    ZStream m_probe;
    std::string m_output;
};

class WorkerPool
{
public:
    explicit WorkerPool(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) {
            m_threads.emplace_back([this] { work(); });
        }
    }
    ~WorkerPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_queue.clear();
        }
        m_wake.notify_all();
        for (auto& t : m_threads) {
            t.join();
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Job* job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(job);
        }
        m_wake.notify_one();
    }

    // Waits until `job` is compressed, at most `limit`.
    bool waitFor(Job* job, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_finished.wait_for(lock, limit, [job] { return job->done; });
    }

private:
    void work()
    {
        Deflater deflater;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            Job* job = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            try {
                deflater.run(*job);
            } catch (const std::exception& e) {
                job->error = e.what();
            }
            lock.lock();
            job->done = true;
            m_finished.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<Job*> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

struct MemberRecord
{
    std::string_view name; // the source's member name, which outlives the record
    zip::DosDateTime modified;
    uint32_t externalAttributes = 0;
    uint32_t crc = 0;
    // The local header carries a ZIP64 field for the sizes, reserved before the data was
    // compressed because the member could reach the classic limit.
    bool zip64Local = false;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t headerOffset = 0;
};

bool needsZip64(uint64_t value)
{
    return value >= zip::Classic32Max;
}

// Whether a member of this size could reach the classic limit once compressed: deflate's bound
// covers whatever the pieces turn out to be (stored blocks included).
bool mayNeedZip64(uint64_t size)
{
    return needsZip64(size) || needsZip64(deflateBound(nullptr, uLong(size)));
}

// A member with ZIP64 fields in either header says so in both.
bool usesZip64(const MemberRecord& m)
{
    return m.zip64Local || needsZip64(m.size) || needsZip64(m.compressedSize) || needsZip64(m.headerOffset);
}

zip::DosDateTime dosTimeOf(int64_t seconds)
{
    const std::time_t time = std::time_t(seconds);
    std::tm local {};
    localtime_r(&time, &local);
    return zip::toDosDateTime(local);
}

uint32_t dosAttributesOf(const platform::FileFacts& facts)
{
    return (facts.mode & 0200) == 0 ? zip::DosReadOnly : 0;
}

[[noreturn]] void grewPastLimit(const PackSource& source)
{
    throw Error("文件在备份时变大，超出了开始时为它预留的大小，没有备份：" + source.path);
}

// The size of a source as listed (the file itself, not a link to one).
uint64_t sizeOf(const PackSource& source)
{
    platform::FileFacts facts;
    if (!platform::factsOfPath(source.path, facts)) {
        throw Error("无法读取文件：" + source.path + "（" + platform::systemErrorText(errno) + "）");
    }
    if (facts.kind == platform::FileKind::Missing) {
        throw Error("文件不存在：" + source.path);
    }
    if (facts.kind != platform::FileKind::Regular) {
        throw Error("不是普通文件，无法备份：" + source.path);
    }
    return facts.size;
}

// Opens a source for reading. The open neither follows a link nor waits for a writer (a FIFO put
// in the file's place since it was listed), and the opened file must still be a regular file.
platform::UniqueFd openSource(const PackSource& source, platform::FileFacts& facts)
{
    platform::UniqueFd fd = platform::openSourceFile(source.path);
    if (!fd) {
        if (errno == ELOOP) {
            throw Error("文件在备份时被换成了符号链接，没有备份：" + source.path);
        }
        throw Error("无法读取文件：" + source.path + "（" + platform::systemErrorText(errno) + "）");
    }
    if (!platform::factsOf(fd.get(), facts)) {
        throw Error("无法读取文件：" + source.path + "（" + platform::systemErrorText(errno) + "）");
    }
    if (facts.kind != platform::FileKind::Regular) {
        throw Error("文件在备份时被换成了非普通文件，没有备份：" + source.path);
    }
    return fd;
}

// Fills `buffer` from the file; fewer bytes only at its end.
size_t readFull(int fd, std::string& buffer, const PackSource& source)
{
    size_t got = 0;
    while (got < buffer.size()) {
        size_t piece = 0;
        if (!platform::readSome(fd, buffer.data() + got, buffer.size() - got, piece)) {
            throw Error("读取文件失败：" + source.path + "（" + platform::systemErrorText(errno) + "）");
        }
        if (piece == 0) {
            break;
        }
        got += piece;
    }
    return got;
}

// Refuses, before anything is written, names that a restore would refuse or change.
void checkMemberNames(const std::vector<PackSource>& sources)
{
    constexpr size_t Shown = 10;
    std::string list;
    size_t count = 0;
    for (const auto& s : sources) {
        std::string why = zip::memberNameProblem(s.memberName);
        if (why.empty() && s.memberName.size() > zip::Classic16Max) {
            why = "名称太长";
        }
        if (why.empty()) {
            continue;
        }
        if (++count <= Shown) {
            list += "\n" + zip::printableName(s.path) + "（" + why + "）";
        }
    }
    if (count > Shown) {
        list += "\n……共" + std::to_string(count) + "个文件";
    }
    if (count) {
        throw Error("以下文件的名称在恢复时无法原样还原，没有备份：" + list);
    }
}

uint32_t classic32(uint64_t value)
{
    return needsZip64(value) ? zip::Classic32Max : uint32_t(value);
}

// The ZIP64 extra field of a member's local header: both sizes, always.
std::string localZip64Extra(const MemberRecord& m)
{
    std::string extra;
    zip::put16(extra, zip::Zip64ExtraTag);
    zip::put16(extra, 16);
    zip::put64(extra, m.size);
    zip::put64(extra, m.compressedSize);
    return extra;
}

// The ZIP64 extra field of a member's central entry: only the values that do not fit their
// classic fields, in the field's order; empty when all fit.
std::string centralZip64Extra(const MemberRecord& m)
{
    std::string values;
    for (const uint64_t value : {m.size, m.compressedSize, m.headerOffset}) {
        if (needsZip64(value)) {
            zip::put64(values, value);
        }
    }
    if (values.empty()) {
        return values;
    }
    std::string extra;
    zip::put16(extra, zip::Zip64ExtraTag);
    zip::put16(extra, uint16_t(values.size()));
    return extra + values;
}

// The fields that the local and the central header share, from "version needed" to the name's
// length. `sizes32` are the sizes as the header's classic fields carry them.
void putSharedHeaderFields(std::string& h, const MemberRecord& m, uint32_t compressedSize32, uint32_t size32)
{
    zip::put16(h, usesZip64(m) ? zip::Zip64Version : zip::VersionNeeded);
    zip::put16(h, zip::FlagUtf8);
    zip::put16(h, zip::MethodDeflated);
    zip::put16(h, m.modified.time);
    zip::put16(h, m.modified.date);
    zip::put32(h, m.crc);
    zip::put32(h, compressedSize32);
    zip::put32(h, size32);
    zip::put16(h, uint16_t(m.name.size()));
}

std::string localHeader(const MemberRecord& m)
{
    const std::string extra = m.zip64Local ? localZip64Extra(m) : std::string();
    std::string h;
    h.reserve(zip::LocalHeaderSize + m.name.size() + extra.size());
    zip::put32(h, zip::LocalHeaderSignature);
    if (m.zip64Local) {
        putSharedHeaderFields(h, m, zip::Classic32Max, zip::Classic32Max);
    } else {
        putSharedHeaderFields(h, m, uint32_t(m.compressedSize), uint32_t(m.size));
    }
    zip::put16(h, uint16_t(extra.size()));
    h += m.name;
    h += extra;
    return h;
}

void appendCentralHeader(std::string& h, const MemberRecord& m)
{
    const std::string extra = centralZip64Extra(m);
    zip::put32(h, zip::CentralHeaderSignature);
    zip::put16(h, usesZip64(m) ? zip::Zip64Version : zip::VersionMadeBy);
    putSharedHeaderFields(h, m, classic32(m.compressedSize), classic32(m.size));
    zip::put16(h, uint16_t(extra.size()));
    zip::put16(h, 0); // comment
    zip::put16(h, 0); // disk
    zip::put16(h, 0); // internal attributes
    zip::put32(h, m.externalAttributes);
    zip::put32(h, classic32(m.headerOffset));
    h += m.name;
    h += extra;
}

// The records after the central directory: the classic end record, preceded by the ZIP64 end
// record and its locator when the count, the directory's size or its offset does not fit.
std::string endRecords(uint64_t entries, uint64_t directoryOffset, uint64_t directorySize)
{
    std::string end;
    const bool zip64 = entries >= zip::Classic16Max || needsZip64(directoryOffset) || needsZip64(directorySize);
    if (zip64) {
        const uint64_t recordOffset = directoryOffset + directorySize;
        zip::put32(end, zip::Zip64EndRecordSignature);
        zip::put64(end, zip::Zip64EndRecordSize - 12); // the record's size after this field
        zip::put16(end, zip::Zip64Version);
        zip::put16(end, zip::Zip64Version);
        zip::put32(end, 0); // this disk
        zip::put32(end, 0); // disk of the directory
        zip::put64(end, entries);
        zip::put64(end, entries);
        zip::put64(end, directorySize);
        zip::put64(end, directoryOffset);
        zip::put32(end, zip::Zip64LocatorSignature);
        zip::put32(end, 0); // disk of the ZIP64 end record
        zip::put64(end, recordOffset);
        zip::put32(end, 1); // disks in all
    }
    const uint16_t entries16 = entries >= zip::Classic16Max ? zip::Classic16Max : uint16_t(entries);
    zip::put32(end, zip::EndRecordSignature);
    zip::put16(end, 0);
    zip::put16(end, 0);
    zip::put16(end, entries16);
    zip::put16(end, entries16);
    zip::put32(end, classic32(directorySize));
    zip::put32(end, classic32(directoryOffset));
    zip::put16(end, 0);
    return end;
}

// The archive being written under a temporary name of this run, beside the archive's real name.
// An older run's temporaries that a crash left there are removed first.
class OutputFile
{
public:
    explicit OutputFile(const std::string& finalPath)
        : m_finalPath(finalPath)
    {
        const fs::path target(finalPath);
        if (target.filename().empty()) {
            throw Error("备份文件名无效：" + finalPath);
        }
        const fs::path folderPath = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        const platform::UniqueFd folder = platform::openFolder(folderPath.string());
        if (folder) {
            platform::removeDeadRunFiles(folder.get(), false);
            m_run = platform::RunFiles::begin(folder.get());
        }
        if (!m_run) {
            throw Error("无法创建备份文件：" + finalPath + "（" + platform::systemErrorText(errno) + "）");
        }
        for (int attempt = 0; attempt < 100 && !m_fd; ++attempt) {
            m_tempPath = (target.parent_path() / m_run->temporaryName()).string();
            m_fd = platform::createNewFile(m_tempPath, 0600);
            if (!m_fd && errno != EEXIST) {
                throw Error("无法创建备份文件：" + finalPath + "（" + platform::systemErrorText(errno) + "）");
            }
        }
        if (!m_fd) {
            throw Error("无法创建备份文件：" + finalPath);
        }
        // Another member of a shared folder may restore the archive, never change it.
        if (!platform::setMode(m_fd.get(), platform::newFileModeIn(folder.get(), 0640))) {
            failWrite();
        }
        m_buffer.reserve(BufferSize);
    }
    ~OutputFile()
    {
        if (m_fd) {
            m_fd.reset();
            std::remove(m_tempPath.c_str());
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    uint64_t position() const { return m_position; }

    void write(const std::string& bytes)
    {
        if (m_buffer.size() + bytes.size() > BufferSize) {
            flush();
        }
        if (bytes.size() >= BufferSize) {
            if (!platform::writeAll(m_fd.get(), bytes.data(), bytes.size())) {
                failWrite();
            }
        } else {
            m_buffer += bytes;
        }
        m_position += bytes.size();
    }

    // Overwrites bytes written earlier.
    void patch(uint64_t offset, const std::string& bytes)
    {
        flush();
        if (!platform::writeAllAt(m_fd.get(), offset, bytes.data(), bytes.size())) {
            failWrite();
        }
    }

    // Syncs the archive, reads it back in full, and only then puts it in place.
    void commit(const std::vector<MemberRecord>& records, unsigned threads)
    {
        flush();
        if (!platform::syncFile(m_fd.get())) {
            failWrite();
        }
        m_fd.reset();
        try {
            verifyArchiveHolds(
                m_tempPath,
                records.size(),
                [&](size_t i) {
                    return ExpectedMember {records[i].name, records[i].crc, records[i].size};
                },
                threads);
        } catch (const std::exception& e) {
            std::remove(m_tempPath.c_str());
            throw Error("读回校验失败：备份文件写好后读回时出错，没有保存：" + m_finalPath + "（" + e.what() + "）");
        }
        std::error_code ec;
        fs::rename(m_tempPath, m_finalPath, ec);
        if (ec) {
            std::remove(m_tempPath.c_str());
            throw Error("无法保存备份文件：" + m_finalPath + "（" + platform::systemErrorText(ec.value()) + "）");
        }
        const fs::path folder = fs::path(m_finalPath).parent_path();
        if (!platform::syncFolder(folder.empty() ? std::string(".") : folder.string())) {
            throw Error("无法把备份文件写入磁盘：" + m_finalPath + "（" + platform::systemErrorText(errno) + "）");
        }
    }

private:
    static constexpr size_t BufferSize = 1 << 20;
    static constexpr uint64_t WriteBackStep = 8u << 20;

    void flush()
    {
        if (!m_buffer.empty() && !platform::writeAll(m_fd.get(), m_buffer.data(), m_buffer.size())) {
            failWrite();
        }
        m_buffer.clear();
        // The archive goes to disk while the rest is compressed; the sync at the end waits less.
        if (m_position - m_writtenBack >= WriteBackStep) {
            platform::startWriteBack(m_fd.get());
            m_writtenBack = m_position;
        }
    }

    [[noreturn]] void failWrite()
    {
        throw Error("写入备份文件失败：" + m_finalPath + "（" + platform::systemErrorText(errno) + "）");
    }

    std::string m_finalPath;
    std::unique_ptr<platform::RunFiles> m_run; // outlives the temporary
    std::string m_tempPath;
    platform::UniqueFd m_fd;
    std::string m_buffer;
    uint64_t m_position = 0;
    uint64_t m_writtenBack = 0;
};

// Writes one archive: pieces of the sources are compressed on the worker pool and go out in the
// order given, then the central directory and the end records.
class ArchiveBuilder
{
public:
    ArchiveBuilder(const std::vector<PackSource>& sources, const std::string& archivePath, const PackOptions& options)
        : m_sources(sources)
        , m_options(options)
        , m_chunkSize(std::max<size_t>(options.chunkSize, DictionarySize))
        , m_threads(options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency()))
        , m_out(archivePath)
        , m_records(sources.size())
        , m_pool(std::make_unique<WorkerPool>(m_threads))
    {
    }

    void run(uint64_t bytesTotal)
    {
        m_progress.filesTotal = m_sources.size();
        m_progress.bytesTotal = bytesTotal;
        report(true);
        // Read into scratch buffers and copy out only what came, so that thousands of small files
        // in flight do not each hold a whole piece's worth of memory.
        std::string scratch(m_chunkSize, '\0');
        std::string lookahead(m_chunkSize, '\0');
        for (size_t i = 0; i < m_sources.size(); ++i) {
            queueMember(i, scratch, lookahead);
        }
        submitBatch();
        while (!m_inFlight.empty()) {
            writeOldestJob();
        }
        m_pool.reset(); // the workers' compressors and buffers are not needed for the read-back
        writeCentralDirectory();
        m_out.commit(m_records, m_threads);
        report(true);
    }

private:
    void report(bool force)
    {
        if (!m_options.progress) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (force || now - m_lastReport >= std::chrono::milliseconds(100)) {
            m_lastReport = now;
            m_options.progress(m_progress);
        }
    }

    // Reads member `i` in pieces and queues each for compression. The next piece is read before
    // the current one goes out, to know whether the current one is the last.
    void queueMember(size_t i, std::string& scratch, std::string& lookahead)
    {
        const PackSource& source = m_sources[i];
        MemberRecord& m = m_records[i];
        m.name = source.memberName;
        platform::FileFacts facts;
        const platform::UniqueFd in = openSource(source, facts);
        m.modified = dosTimeOf(facts.modifiedSeconds);
        m.externalAttributes = dosAttributesOf(facts);
        m.zip64Local = mayNeedZip64(facts.size);
        std::string previousTail;
        uint64_t readSoFar = 0;
        bool first = true;
        size_t got = readFull(in.get(), scratch, source);
        for (;;) {
            const size_t nextGot = got == m_chunkSize ? readFull(in.get(), lookahead, source) : 0;
            Piece piece;
            piece.member = i;
            piece.first = first;
            piece.last = nextGot == 0;
            piece.input.assign(scratch.data(), got);
            readSoFar += got;
            if (!m.zip64Local && mayNeedZip64(readSoFar)) {
                grewPastLimit(source);
            }
            piece.dictionary = std::move(previousTail);
            if (!piece.last) {
                previousTail = piece.input.substr(piece.input.size() - DictionarySize);
            }
            piece.inputSize = got;
            first = false;
            queuePiece(std::move(piece));
            if (nextGot == 0) {
                return;
            }
            std::swap(scratch, lookahead);
            got = nextGot;
        }
    }

    // A whole small member joins the batch being gathered; a piece of a larger one goes alone.
    void queuePiece(Piece piece)
    {
        const bool whole = piece.first && piece.last;
        if (!whole || piece.inputSize > MaxBatchedInput) {
            submitBatch();
            auto job = std::make_unique<Job>();
            job->inputSize = piece.inputSize;
            job->pieces.push_back(std::move(piece));
            submit(std::move(job));
            return;
        }
        if (!m_batch) {
            m_batch = std::make_unique<Job>();
        }
        m_batch->inputSize += piece.inputSize;
        m_batch->pieces.push_back(std::move(piece));
        if (m_batch->pieces.size() >= MaxPiecesPerJob || m_batch->inputSize >= MaxBatchedInput) {
            submitBatch();
        }
    }

    void submitBatch()
    {
        if (m_batch) {
            submit(std::move(m_batch));
        }
    }

    // Hands a job to the pool once the jobs in flight leave room for it.
    void submit(std::unique_ptr<Job> job)
    {
        while (!m_inFlight.empty()
               && (m_inFlight.size() >= MaxJobsInFlight || m_inputInFlight + job->inputSize > MaxInputInFlight
                   || m_piecesInFlight + job->pieces.size() > MaxPiecesInFlight)) {
            writeOldestJob();
        }
        m_inputInFlight += job->inputSize;
        m_piecesInFlight += job->pieces.size();
        m_inFlight.push_back(std::move(job));
        m_pool->submit(m_inFlight.back().get());
    }

    // Writes the oldest job's pieces once they are compressed.
    void writeOldestJob()
    {
        Job* job = m_inFlight.front().get();
        while (!m_pool->waitFor(job, std::chrono::milliseconds(100))) {
            report(false);
        }
        if (!job->error.empty()) {
            throw Error(job->error);
        }
        for (const Piece& piece : job->pieces) {
            writePiece(piece);
        }
        m_inputInFlight -= job->inputSize;
        m_piecesInFlight -= job->pieces.size();
        m_inFlight.pop_front();
        report(false);
    }

    void writePiece(const Piece& piece)
    {
        MemberRecord& m = m_records[piece.member];
        if (piece.first) {
            m.headerOffset = m_out.position();
            m.crc = piece.crc;
            m.size = piece.inputSize;
            m.compressedSize = piece.output.size();
            // A member of one piece is known in full and its header goes out complete; a longer
            // one gets its CRC-32 and sizes written into the header after its data.
            m_out.write(localHeader(m));
        } else {
            m.crc = uint32_t(crc32_combine(m.crc, piece.crc, z_off_t(piece.inputSize)));
            m.size += piece.inputSize;
            m.compressedSize += piece.output.size();
        }
        if (!m.zip64Local && needsZip64(m.compressedSize)) {
            grewPastLimit(m_sources[piece.member]);
        }
        m_out.write(piece.output);
        m_progress.bytesDone += piece.inputSize;
        if (piece.last) {
            if (!piece.first) {
                patchLocalHeader(m);
            }
            ++m_progress.filesDone;
        }
    }

    void patchLocalHeader(const MemberRecord& m)
    {
        std::string crc;
        zip::put32(crc, m.crc);
        if (m.zip64Local) {
            m_out.patch(m.headerOffset + 14, crc);
            std::string sizes;
            zip::put64(sizes, m.size);
            zip::put64(sizes, m.compressedSize);
            m_out.patch(m.headerOffset + zip::LocalHeaderSize + m.name.size() + 4, sizes);
        } else {
            zip::put32(crc, uint32_t(m.compressedSize));
            zip::put32(crc, uint32_t(m.size));
            m_out.patch(m.headerOffset + 14, crc);
        }
    }

    void writeCentralDirectory()
    {
        const uint64_t directoryOffset = m_out.position();
        std::string directory;
        for (const auto& m : m_records) {
            appendCentralHeader(directory, m);
            if (directory.size() >= (1 << 16)) {
                m_out.write(directory);
                directory.clear();
            }
        }
        m_out.write(directory);
        m_out.write(endRecords(m_records.size(), directoryOffset, m_out.position() - directoryOffset));
    }

    const std::vector<PackSource>& m_sources;
    const PackOptions& m_options;
    const size_t m_chunkSize;
    const unsigned m_threads;
    OutputFile m_out;
    std::vector<MemberRecord> m_records;
    std::deque<std::unique_ptr<Job>> m_inFlight;
    std::unique_ptr<Job> m_batch; // small members gathered, not yet handed over
    size_t m_inputInFlight = 0;
    size_t m_piecesInFlight = 0;
    Progress m_progress;
    std::chrono::steady_clock::time_point m_lastReport = std::chrono::steady_clock::now();
    // Last member: its destructor stops the workers before the pieces they work on go away.
    std::unique_ptr<WorkerPool> m_pool;
};

} // namespace

void writeArchive(const std::vector<PackSource>& sources, const std::string& archivePath, const PackOptions& options)
{
    checkMemberNames(sources);
    uint64_t bytesTotal = 0;
    for (const auto& s : sources) {
        bytesTotal += sizeOf(s);
    }
    ArchiveBuilder(sources, archivePath, options).run(bytesTotal);
}

} // namespace trel::backup
