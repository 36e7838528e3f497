#include "platform/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <system_error>
#include <thread>

#include "platform/log.hpp"

namespace bh::fs {

namespace {

constexpr log::Logger logger("fs");

// Set by testing::NoLinksNoPermissions: the answers of a FAT drive.
std::atomic<bool> simulate_fat{false};

int hard_link(const char* from, const char* to) {
    if (simulate_fat) return errno = EPERM, -1;
    return ::link(from, to);
}

int restrict_to_owner(int fd) {
    if (simulate_fat) return errno = EPERM, -1;
    return ::fchmod(fd, 0600);
}

// What FAT, exFAT and many SMB mounts answer for an operation they do not have.
bool unsupported_here(int err) {
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

stdfs::path home_dir() {
#ifdef _WIN32
    if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
#else
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
    return stdfs::current_path();
}

stdfs::path expand_user(std::string_view path, const stdfs::path& home) {
    if (path == "~") return home;
    if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
        return home / stdfs::path(path.substr(2));
    }
    return stdfs::path(path);
}

stdfs::path resolve(const stdfs::path& path) {
    return stdfs::weakly_canonical(stdfs::absolute(path));
}

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    // Large blocks into a string sized once from the file's length (attachments are megabytes);
    // a file without a length, or one that grows meanwhile, is read to its end all the same.
    std::string data;
    std::error_code no_size;
    if (const auto size = stdfs::file_size(path, no_size); !no_size) data.reserve(size);
    std::array<char, 1 << 16> block;
    while (in.read(block.data(), block.size()) || in.gcount() > 0) {
        data.append(block.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    return data;
}

namespace {

// Marks the name of a temporary file: "<final name>.tmp-<random digits>".
constexpr std::string_view TEMPORARY_MARK = ".tmp-";

stdfs::path temporary_sibling(const stdfs::path& path) {
    std::random_device rd;
    return path.parent_path() / (path.filename().string() + std::string(TEMPORARY_MARK) +
                                 std::to_string(rd()) + std::to_string(rd()));
}

// Writes a new file with the given content and closes it; with `sync`, it is on the disk on
// return. False when `owner_only` was asked for but the file system has no permissions (FAT):
// the file is then as private as its folder.
bool write_new_file(const stdfs::path& path, std::string_view bytes, bool owner_only,
                    bool sync = true) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
    }
    auto fail = [&](const char* what) {
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw std::system_error(err, std::generic_category(), what + path.string());
    };
    // The umask may have narrowed the mode; owner-only must be exact either way.
    bool restricted = true;
    if (owner_only && restrict_to_owner(fd) != 0) {
        if (!unsupported_here(errno)) fail("cannot set permission of ");
        restricted = false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write ");
        }
        written += static_cast<size_t>(n);
    }
    if (sync && ::fsync(fd) != 0) fail("cannot write ");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    return restricted;
}

void warn_not_private(const stdfs::path& path) {
    logger.warning(
        "Die Datei „%s“ ließ sich nicht auf ihren Besitzer beschränken: Das Laufwerk kennt keine "
        "Dateirechte. Sie ist so geschützt wie ihr Ordner.",
        path.string());
}

}  // namespace

void write_file_atomic(const stdfs::path& path, std::string_view bytes, bool owner_only) {
    stdfs::path tmp = temporary_sibling(path);
    if (!write_new_file(tmp, bytes, owner_only)) warn_not_private(path);
    std::error_code ec;
    stdfs::rename(tmp, path, ec);
    if (ec) {
        stdfs::remove(tmp);
        throw std::system_error(ec, "cannot write " + path.string());
    }
}

stdfs::path write_temporary(const stdfs::path& path, std::string_view bytes) {
    stdfs::path tmp = temporary_sibling(path);
    write_new_file(tmp, bytes, false, false);
    return tmp;
}

bool is_temporary(const stdfs::path& path) {
    return path.filename().string().find(TEMPORARY_MARK) != std::string::npos;
}

namespace {

void sync_file(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
    }
    ::close(fd);
}

}  // namespace

void sync_files(const std::vector<stdfs::path>& paths) {
    if (paths.size() == 1) return sync_file(paths.front());
    // One waiting thread per file: a journaling file system commits concurrent syncs as one.
    constexpr size_t MAX_THREADS = 16;
    for (size_t first = 0; first < paths.size(); first += MAX_THREADS) {
        const size_t end = std::min(paths.size(), first + MAX_THREADS);
        std::vector<std::future<void>> waits;
        for (size_t i = first; i < end; ++i) {
            waits.push_back(std::async(std::launch::async, sync_file, std::cref(paths[i])));
        }
        for (auto& wait : waits) wait.get();
    }
}

FolderSync::FolderSync(const stdfs::path& folder) : folder_(folder) {
    // Opened now: the file system's sync reports the write-back failures since then.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
    }
}

FolderSync::~FolderSync() {
    ::close(fd_);
}

void FolderSync::wait() {
#ifdef __linux__
    if (::syncfs(fd_) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + folder_.string());
    }
#else
    std::vector<stdfs::path> written{folder_};
    for (const auto& entry : stdfs::recursive_directory_iterator(folder_)) {
        if (entry.is_regular_file() || entry.is_directory()) written.push_back(entry.path());
    }
    sync_files(written);
#endif
}

namespace {

// Creating with O_EXCL under the final name makes the file visible before its content is
// written: a reader that finds it empty and just made waits this long for its creator.
constexpr auto CREATOR_WRITE_WAIT = std::chrono::seconds(5);

bool changed_lately(const stdfs::path& path) {
    std::error_code ec;
    const auto changed = stdfs::last_write_time(path, ec);
    return !ec && stdfs::file_time_type::clock::now() - changed < CREATOR_WRITE_WAIT;
}

// The content of a file that `create_once` may be writing at this moment; nullopt when there
// is no such file. An empty file that was not just made stays empty: it is returned at once.
std::optional<std::string> read_when_written(const stdfs::path& path) {
    const auto give_up = std::chrono::steady_clock::now() + CREATOR_WRITE_WAIT;
    for (;;) {
        std::error_code ec;
        if (!stdfs::exists(path, ec)) return std::nullopt;
        std::string content = read_file(path);
        if (!content.empty() || !changed_lately(path) ||
            std::chrono::steady_clock::now() >= give_up) {
            return content;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

enum class Created { ours, theirs, no_hard_links };

// Links a complete temporary file into place, so that a reader never sees it half-written.
Created link_into_place(const stdfs::path& path, std::string_view bytes, bool owner_only) {
    const stdfs::path tmp = temporary_sibling(path);
    const bool restricted = write_new_file(tmp, bytes, owner_only);
    const int linked = hard_link(tmp.c_str(), path.c_str());
    const int err = errno;
    stdfs::remove(tmp);
    if (linked == 0) {
        if (!restricted) warn_not_private(path);
        return Created::ours;
    }
    if (err == EEXIST) return Created::theirs;
    if (unsupported_here(err)) return Created::no_hard_links;
    throw std::system_error(err, std::generic_category(), "cannot create " + path.string());
}

// O_EXCL under the final name: exactly one creator wins on file systems without hard links too.
void create_in_place(const stdfs::path& path, std::string_view bytes, bool owner_only) {
    try {
        if (!write_new_file(path, bytes, owner_only)) warn_not_private(path);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::file_exists) throw;
    }
}

}  // namespace

std::string create_once(const stdfs::path& path, std::string_view bytes, bool owner_only) {
    if (auto existing = read_when_written(path)) return *existing;
    if (link_into_place(path, bytes, owner_only) == Created::no_hard_links) {
        create_in_place(path, bytes, owner_only);
    }
    if (auto in_place = read_when_written(path)) return *in_place;
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "cannot create " + path.string());
}

namespace testing {

NoLinksNoPermissions::NoLinksNoPermissions() {
    simulate_fat = true;
}
NoLinksNoPermissions::~NoLinksNoPermissions() {
    simulate_fat = false;
}

}  // namespace testing

bool on_read_only_disk(const stdfs::path& path) {
    struct statvfs disk {};
    return ::statvfs(path.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0;
}

std::optional<std::uintmax_t> file_size(const stdfs::path& path) {
    std::error_code ec;
    auto size = stdfs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

}  // namespace bh::fs
