// Helpers every test shares. Each test process runs with its own fresh home folder and data
// directory (set up by the test main before any test runs), so nothing touches the real user's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bh::test {

// A temporary folder that is removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The folder that holds this process's home folder and data directory.
const std::filesystem::path& process_root();

// Removes everything in the data directory, for a test that wants a fresh archive.
void clear_data_dir();

// Shared test data (../shared/testdata/...) and the source tree.
std::filesystem::path shared_dir();
std::filesystem::path source_dir();
std::filesystem::path binary_path();

void write_file(const std::filesystem::path& path, const std::string& content);

// The first `count` real-world messages of the shared spamassassin sample, in file-name order,
// with CRLF line ends as IMAP delivers them.
std::vector<std::string> corpus_messages(size_t count);

// Sets (or, with nullptr, removes) an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    bool had_value_;
    std::string old_value_;
};

}  // namespace bh::test
