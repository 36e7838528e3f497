#include "platform/sqlite_vfs.hpp"

namespace bh::sql {

// An upper bound above any file this program keeps.
void map_whole_file(Connection& db) {
    db.exec("PRAGMA mmap_size=1099511627776");
}

}  // namespace bh::sql

#ifdef _WIN32

namespace bh::sql {
const char* whole_file_mapping_vfs() {
    return nullptr;
}
const char* gathered_writes_vfs() {
    return nullptr;
}
ReadAhead::ReadAhead(Connection&) {}
ReadAhead::~ReadAhead() = default;
testing::BetweenReadAheadPasses::BetweenReadAheadPasses(std::function<void()> pause)
    : pause_(std::move(pause)) {}
testing::BetweenReadAheadPasses::~BetweenReadAheadPasses() = default;
}  // namespace bh::sql

#else

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <tuple>

namespace bh::sql {

namespace {

// The unix VFS writes at most 128 KiB - 1 bytes in one call.
constexpr int GATHER_BYTES = 64 * 1024;
// How much a gathering file writes before the disk is asked to write it back.
constexpr sqlite3_int64 WRITE_BACK_BYTES = 32 << 20;

enum class Kind { mapping, gathering };

// Our part of an open file; the file of the wrapped VFS follows it in the same allocation.
struct File {
    sqlite3_file base;
    sqlite3_file* inner;
    const char* path;  // SQLite keeps the name valid until the file is closed
    bool main_db;
    Kind kind;

    // whole-file mapping
    sqlite3_int64 map_limit = 0;  // `PRAGMA mmap_size`; 0: no mapped reads
    bool map_tried = false;       // a failed mapping is not tried again at every page
    void* map = nullptr;
    sqlite3_int64 map_size = 0;
    sqlite3_int64 readable = 0;  // bytes of the mapping that the file still holds
    std::thread reading_ahead;   // see ReadAhead; joined before the mapping goes
    std::atomic<bool> stop_reading_ahead{false};

    // gathered writes
    std::unique_ptr<char[]> pending;
    sqlite3_int64 pending_offset = 0;
    int pending_bytes = 0;
    sqlite3_int64 unflushed_bytes = 0;  // written since the disk was last asked to write back
};

constexpr size_t INNER_OFFSET = (sizeof(File) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);

sqlite3_vfs* wrapped_vfs() {
    static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

File& our(sqlite3_file* file) {
    return *reinterpret_cast<File*>(file);
}
sqlite3_file* inner(sqlite3_file* file) {
    return our(file).inner;
}
const sqlite3_io_methods& inner_methods(sqlite3_file* file) {
    return *inner(file)->pMethods;
}

int readable_descriptor(File& file);

// Asks the kernel to start writing the file's dirty pages to the disk, without waiting for
// them: the disk then works while the copy goes on, and the final sync finds little left.
// Where that cannot be asked for, the final sync writes everything.
void start_write_back(File& file) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (int fd = readable_descriptor(file); fd >= 0)
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    file.unflushed_bytes = 0;
}

int write_pending(File& file) {
    if (file.pending_bytes == 0) return SQLITE_OK;
    int rc = file.inner->pMethods->xWrite(file.inner, file.pending.get(), file.pending_bytes,
                                          file.pending_offset);
    file.unflushed_bytes += file.pending_bytes;
    file.pending_bytes = 0;
    if (rc == SQLITE_OK && file.unflushed_bytes >= WRITE_BACK_BYTES) start_write_back(file);
    return rc;
}

// --- the whole-file mapping ------------------------------------------------------------------

// Set by testing::BetweenReadAheadPasses.
std::atomic<const std::function<void()>*> between_passes{nullptr};

// The unix VFS keeps the file's descriptor right after three pointers (its methods, its VFS and
// its record of the file's locks) and has no call that hands it out. It is taken from there only
// when it proves to be an open descriptor of this very file that can be read; otherwise there is
// no mapping and every page is read as usual.
int readable_descriptor(File& file) {
    if (std::string_view(wrapped_vfs()->zName).substr(0, 4) != "unix") return -1;
    int fd = -1;
    std::memcpy(&fd, reinterpret_cast<const char*>(file.inner) + 3 * sizeof(void*), sizeof fd);
    struct stat by_descriptor {
    }, by_path{};
    if (fd < 0 || ::fstat(fd, &by_descriptor) != 0 || ::stat(file.path, &by_path) != 0) return -1;
    if (by_descriptor.st_dev != by_path.st_dev || by_descriptor.st_ino != by_path.st_ino) return -1;
    int mode = ::fcntl(fd, F_GETFL);
    return mode >= 0 && (mode & O_ACCMODE) != O_WRONLY ? fd : -1;
}

void map_file(File& file) {
    file.map_tried = true;
    sqlite3_int64 size = 0;
    if (file.inner->pMethods->xFileSize(file.inner, &size) != SQLITE_OK) return;
    size = std::min(size, file.map_limit);
    if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX) return;
    int fd = readable_descriptor(file);
    if (fd < 0) return;
    void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return;
    file.map = map;
    file.map_size = file.readable = size;
}

void stop_read_ahead(File& file) {
    file.stop_reading_ahead = true;
    if (file.reading_ahead.joinable()) file.reading_ahead.join();
}

// Maps a stretch of the mapping's pages in one call, cheaper than a fault every few pages; false
// where the file has become shorter than the mapping. Kernels without the call fault the pages
// in at the touch.
bool populate(const volatile char* at, size_t bytes) {
#ifdef MADV_POPULATE_READ
    return ::madvise(const_cast<char*>(at), bytes, MADV_POPULATE_READ) == 0 || errno == EINVAL;
#else
    (void)at, (void)bytes;
    return true;
#endif
}

// Whether the file still reaches `end`: a page past its end must not be touched.
bool file_holds(int fd, size_t end) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && static_cast<std::uint64_t>(now.st_size) >= end;
}

// Maps the first `size` bytes of the mapping in file order, then touches one byte of each page
// in the same order: that brings the page's header into the processor's cache, where the
// reader's next look at it finds it. Mapping them all first spares the reader the faults of
// pages far ahead in the file, which a b-tree walk reaches early. Where the file `fd` has become
// shorter than a stretch, the read-ahead ends.
void read_ahead(const File& file, size_t size, int fd) {
    constexpr size_t PAGE = 4096;
    constexpr size_t STRIDE = 256 * PAGE;
    const volatile char* base = static_cast<const volatile char*>(file.map);
    // Each pass goes a stretch at a time between looks at the stop flag and the file's length.
    auto each_stretch = [&](auto&& work) {
        for (size_t at = 0; at < size && !file.stop_reading_ahead; at += STRIDE) {
            const size_t end = std::min(size, at + STRIDE);
            if (!file_holds(fd, end) || !work(at, end)) return false;
        }
        return true;
    };
    if (!each_stretch([&](size_t at, size_t end) { return populate(base + at, end - at); })) return;
    if (const auto* pause = between_passes.load()) (*pause)();
    each_stretch([&](size_t at, size_t end) {
        for (size_t page = at; page < end; page += PAGE) (void)base[page];
        return true;
    });
}

// Half the machine's memory: a file larger than that would push its own pages out of the page
// cache before the reader reaches them, and be read from the disk twice.
sqlite3_int64 read_ahead_limit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? static_cast<sqlite3_int64>(pages) * page_size / 2 : 0;
}

// Reads ahead the first `snapshot_bytes` of the file, as far as they are mapped.
void start_read_ahead(File& file, sqlite3_int64 snapshot_bytes) {
    if (file.kind != Kind::mapping || !file.main_db || file.map_limit <= 0) return;
    if (!file.map_tried) map_file(file);
    const sqlite3_int64 size = std::min(file.readable, snapshot_bytes);
    if (!file.map || file.reading_ahead.joinable() || size <= 0 || size > read_ahead_limit())
        return;
    const int fd = readable_descriptor(file);
    if (fd < 0) return;
    file.stop_reading_ahead = false;
    file.reading_ahead = std::thread(read_ahead, std::cref(file), static_cast<size_t>(size), fd);
}

void unmap_file(File& file) {
    stop_read_ahead(file);
    if (file.map) ::munmap(file.map, static_cast<size_t>(file.map_size));
    file.map = nullptr;
    file.map_size = file.readable = 0;
    file.map_tried = false;
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** page) {
    File& file = our(f);
    *page = nullptr;
    if (file.kind != Kind::mapping || !file.main_db || file.map_limit <= 0) return SQLITE_OK;
    if (!file.map_tried) map_file(file);
    if (file.map && offset + amount <= file.readable) *page = static_cast<char*>(file.map) + offset;
    return SQLITE_OK;
}

// A null page asks for the mapping to go (the file may have changed size meanwhile); SQLite
// holds no page of it then.
int x_unfetch(sqlite3_file* f, sqlite3_int64, void* page) {
    if (!page) unmap_file(our(f));
    return SQLITE_OK;
}

// --- the io methods: ours, or passed on ------------------------------------------------------

int x_close(sqlite3_file* f) {
    File& file = our(f);
    int rc = write_pending(file);
    unmap_file(file);
    int closed = inner_methods(f).xClose(inner(f));
    file.~File();
    return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (int rc = write_pending(our(f)); rc != SQLITE_OK) return rc;
    return inner_methods(f).xRead(inner(f), buffer, amount, offset);
}

int x_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    File& file = our(f);
    if (!file.pending) return inner_methods(f).xWrite(inner(f), data, amount, offset);
    const bool follows = offset == file.pending_offset + file.pending_bytes &&
                         file.pending_bytes + amount <= GATHER_BYTES;
    if (!follows) {
        if (int rc = write_pending(file); rc != SQLITE_OK) return rc;
        if (amount >= GATHER_BYTES) return inner_methods(f).xWrite(inner(f), data, amount, offset);
        file.pending_offset = offset;
    }
    std::memcpy(file.pending.get() + file.pending_bytes, data, static_cast<size_t>(amount));
    file.pending_bytes += amount;
    return SQLITE_OK;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    File& file = our(f);
    if (int rc = write_pending(file); rc != SQLITE_OK) return rc;
    file.readable = std::min(file.readable, size);
    return inner_methods(f).xTruncate(inner(f), size);
}

int x_sync(sqlite3_file* f, int flags) {
    if (int rc = write_pending(our(f)); rc != SQLITE_OK) return rc;
    return inner_methods(f).xSync(inner(f), flags);
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (int rc = write_pending(our(f)); rc != SQLITE_OK) return rc;
    return inner_methods(f).xFileSize(inner(f), size);
}

int x_lock(sqlite3_file* f, int level) {
    return inner_methods(f).xLock(inner(f), level);
}

// The lock goes also when the gathered writes fail; the failure is reported.
int x_unlock(sqlite3_file* f, int level) {
    int written = write_pending(our(f));
    int rc = inner_methods(f).xUnlock(inner(f), level);
    return written != SQLITE_OK ? written : rc;
}

int x_check_reserved_lock(sqlite3_file* f, int* reserved) {
    return inner_methods(f).xCheckReservedLock(inner(f), reserved);
}

int x_file_control(sqlite3_file* f, int op, void* arg) {
    File& file = our(f);
    if (op == SQLITE_FCNTL_MMAP_SIZE && file.kind == Kind::mapping) {
        auto& limit = *static_cast<sqlite3_int64*>(arg);
        if (limit >= 0) file.map_limit = limit;
        limit = file.map_limit;
        return SQLITE_OK;
    }
    // Sent at every commit, also when the connection does not sync.
    if (op == SQLITE_FCNTL_SYNC) {
        if (int rc = write_pending(file); rc != SQLITE_OK) return rc;
    }
    return inner_methods(f).xFileControl(inner(f), op, arg);
}

int x_sector_size(sqlite3_file* f) {
    return inner_methods(f).xSectorSize(inner(f));
}

int x_device_characteristics(sqlite3_file* f) {
    return inner_methods(f).xDeviceCharacteristics(inner(f));
}

int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return inner_methods(f).xShmMap(inner(f), region, size, extend, out);
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    int written = (flags & SQLITE_SHM_UNLOCK) ? write_pending(our(f)) : SQLITE_OK;
    int rc = inner_methods(f).xShmLock(inner(f), offset, n, flags);
    return written != SQLITE_OK ? written : rc;
}

void x_shm_barrier(sqlite3_file* f) {
    inner_methods(f).xShmBarrier(inner(f));
}

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
    return inner_methods(f).xShmUnmap(inner(f), delete_flag);
}

const sqlite3_io_methods IO_METHODS = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

// --- the VFS: opening wraps the file, everything else is the wrapped VFS's ----------------------

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    sqlite3_vfs* base = wrapped_vfs();
    File& file = *new (f) File{};
    file.inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + INNER_OFFSET);
    file.path = name;
    file.main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr;
    file.kind = *static_cast<const Kind*>(vfs->pAppData);
    if (file.kind == Kind::gathering && file.main_db)
        file.pending.reset(new (std::nothrow) char[GATHER_BYTES]);
    int rc = base->xOpen(base, name, file.inner, flags, out_flags);
    if (file.inner->pMethods == nullptr) {
        file.~File();
        f->pMethods = nullptr;
        return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    file.base.pMethods = &IO_METHODS;
    return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    return wrapped_vfs()->xDelete(wrapped_vfs(), name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return wrapped_vfs()->xAccess(wrapped_vfs(), name, flags, result);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return wrapped_vfs()->xFullPathname(wrapped_vfs(), name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) {
    return wrapped_vfs()->xDlOpen(wrapped_vfs(), name);
}
void x_dl_error(sqlite3_vfs*, int size, char* out) {
    wrapped_vfs()->xDlError(wrapped_vfs(), size, out);
}
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return wrapped_vfs()->xDlSym(wrapped_vfs(), handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) {
    wrapped_vfs()->xDlClose(wrapped_vfs(), handle);
}
int x_randomness(sqlite3_vfs*, int size, char* out) {
    return wrapped_vfs()->xRandomness(wrapped_vfs(), size, out);
}
int x_sleep(sqlite3_vfs*, int microseconds) {
    return wrapped_vfs()->xSleep(wrapped_vfs(), microseconds);
}
int x_current_time(sqlite3_vfs*, double* now) {
    return wrapped_vfs()->xCurrentTime(wrapped_vfs(), now);
}
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
    return wrapped_vfs()->xGetLastError(wrapped_vfs(), size, out);
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
    return wrapped_vfs()->xCurrentTimeInt64(wrapped_vfs(), now);
}

// Registers both VFS once, beside the default one.
const char* registered(Kind kind) {
    static std::once_flag once;
    static sqlite3_vfs mapping{}, gathering{};
    std::call_once(once, [] {
        static const Kind MAPPING = Kind::mapping, GATHERING = Kind::gathering;
        sqlite3_vfs* base = wrapped_vfs();
        for (auto [vfs, vfs_name, vfs_kind] :
             {std::tuple{&mapping, "briefhort-mapped", &MAPPING},
              std::tuple{&gathering, "briefhort-gathered", &GATHERING}}) {
            *vfs = sqlite3_vfs{
                2,
                static_cast<int>(INNER_OFFSET) + base->szOsFile,
                base->mxPathname,
                nullptr,
                vfs_name,
                const_cast<Kind*>(vfs_kind),
                x_open,
                x_delete,
                x_access,
                x_full_pathname,
                x_dl_open,
                x_dl_error,
                x_dl_sym,
                x_dl_close,
                x_randomness,
                x_sleep,
                x_current_time,
                x_get_last_error,
                x_current_time_int64,
                nullptr,
                nullptr,
                nullptr,
            };
            sqlite3_vfs_register(vfs, 0);
        }
    });
    return kind == Kind::mapping ? mapping.zName : gathering.zName;
}

}  // namespace

const char* whole_file_mapping_vfs() {
    return registered(Kind::mapping);
}

ReadAhead::ReadAhead(Connection& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods != &IO_METHODS)
        return;
    // The snapshot's length: the file may be longer (a VACUUM in the log not yet written back),
    // and another connection's checkpoint may cut it to that length at any moment.
    const std::int64_t pages = db.query_one("PRAGMA page_count")->integer("page_count");
    const std::int64_t page_size = db.query_one("PRAGMA page_size")->integer("page_size");
    start_read_ahead(our(file), pages * page_size);
    file_ = file;
}

ReadAhead::~ReadAhead() {
    if (file_) stop_read_ahead(our(file_));
}
const char* gathered_writes_vfs() {
    return registered(Kind::gathering);
}

namespace testing {

BetweenReadAheadPasses::BetweenReadAheadPasses(std::function<void()> pause)
    : pause_(std::move(pause)) {
    between_passes = &pause_;
}
BetweenReadAheadPasses::~BetweenReadAheadPasses() {
    between_passes = nullptr;
}

}  // namespace testing

}  // namespace bh::sql

#endif
