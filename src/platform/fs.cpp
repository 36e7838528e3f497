#include "platform/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <system_error>

namespace bh::fs {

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
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    return data;
}

namespace {

stdfs::path temporary_sibling(const stdfs::path& path) {
    std::random_device rd;
    return path.parent_path() / (path.filename().string() + ".tmp-" + std::to_string(rd()) +
                                 std::to_string(rd()));
}

// Writes a new file with the given content and closes it; with `sync`, it is on the disk on
// return.
void write_new_file(const stdfs::path& path, std::string_view bytes, bool owner_only,
                    bool sync = true) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0644);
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
    if (owner_only && ::fchmod(fd, 0600) != 0) fail("cannot set permission of ");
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
}

}  // namespace

void write_file_atomic(const stdfs::path& path, std::string_view bytes, bool owner_only) {
    stdfs::path tmp = temporary_sibling(path);
    write_new_file(tmp, bytes, owner_only);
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

std::string create_once(const stdfs::path& path, std::string_view bytes, bool owner_only) {
    stdfs::path tmp = temporary_sibling(path);
    write_new_file(tmp, bytes, owner_only);
    std::error_code ec;
    stdfs::create_hard_link(tmp, path, ec);
    stdfs::remove(tmp);
    if (!ec) return std::string(bytes);
    if (ec != std::errc::file_exists) throw std::system_error(ec, "cannot create " + path.string());
    return read_file(path);
}

std::optional<std::uintmax_t> file_size(const stdfs::path& path) {
    std::error_code ec;
    auto size = stdfs::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
}

}  // namespace bh::fs
