// File-system helpers: the home folder, user paths, whole-file reads and atomic writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bh::fs {

namespace stdfs = std::filesystem;

// The current user's home folder as the operating system reports it.
stdfs::path home_dir();

// Expands a leading "~" (alone or followed by a separator) to `home`.
stdfs::path expand_user(std::string_view path, const stdfs::path& home);

// Absolute, with symbolic links and ".." steps resolved; the path need not exist.
stdfs::path resolve(const stdfs::path& path);

// Reads the whole file; throws std::system_error when it cannot.
std::string read_file(const stdfs::path& path);

// Writes the whole file through a temporary name and a rename, so that a reader never sees
// half of it. `owner_only` sets permission 600 before the file appears under its name.
void write_file_atomic(const stdfs::path& path, std::string_view bytes, bool owner_only = false);

// Writes a new file beside `path` under a temporary name without waiting for the disk, and
// returns that name. With `sync_files` and a rename it becomes a write of many files that
// waits for the disk once.
stdfs::path write_temporary(const stdfs::path& path, std::string_view bytes);

// Whether `path` names a temporary file of the writes above: one being written now, or left
// behind by a write that was cut off.
bool is_temporary(const stdfs::path& path);

// Returns when the contents of all these files are on the disk. The waits overlap, so that the
// file system can commit the files together.
void sync_files(const std::vector<stdfs::path>& paths);

// Makes many writes below one folder durable with one wait at the end. Create it before the
// writing starts (the folder must exist); `wait` returns once every file and folder written
// below the folder meanwhile is on the disk, and throws std::system_error when one could not
// be written. On Linux it syncs the folder's file system once, far cheaper than a wait per file
// for thousands of files; elsewhere it syncs each file and folder below the folder.
class FolderSync {
  public:
    explicit FolderSync(const stdfs::path& folder);
    ~FolderSync();
    FolderSync(const FolderSync&) = delete;
    FolderSync& operator=(const FolderSync&) = delete;

    void wait();

  private:
    stdfs::path folder_;
    int fd_ = -1;
};

// The content of `path`, created with `bytes` first unless it exists, so that two racing
// creators agree on one winner. The content is written to a temporary file and linked into
// place; where the file system has no hard links (FAT, exFAT, many SMB mounts) the file is
// created under its own name with O_EXCL instead, and a reader that finds it still empty waits
// a moment for its creator. `owner_only` sets permission 600, or warns where the file system
// has no permissions.
std::string create_once(const stdfs::path& path, std::string_view bytes, bool owner_only);

// Whether the file system that holds `path` is mounted read-only.
bool on_read_only_disk(const stdfs::path& path);

// Size of a regular file, or nullopt when it does not exist.
std::optional<std::uintmax_t> file_size(const stdfs::path& path);

namespace testing {

// While one lives, hard links and permission changes fail with EPERM, as a FAT drive answers.
class NoLinksNoPermissions {
  public:
    NoLinksNoPermissions();
    ~NoLinksNoPermissions();
    NoLinksNoPermissions(const NoLinksNoPermissions&) = delete;
    NoLinksNoPermissions& operator=(const NoLinksNoPermissions&) = delete;
};

}  // namespace testing

}  // namespace bh::fs
