/*
 * Provides the test process's private folders, the paths fixed at build time, corpus loading,
 * environment overrides and the test main that sets them up. main creates process_root() first and
 * points HOME and the data directory variable into it before gtest starts, so every test's
 * configuration lands there. clear_data_dir() removes only the data subfolder and leaves the home
 * folder in place. TempDir and ScopedEnv undo their changes in their destructors.
 */
#include "support/test_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bh::test {

namespace {
std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bh-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place. That is why pattern is a modifiable string and is
    // returned after the call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}
}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

const std::filesystem::path& process_root() {
    // A function-local static is created on the first call and removed at process exit, after all
    // tests have run.
    static TempDir root;
    return root.path();
}

void clear_data_dir() {
    const auto data = process_root() / "data";
    std::error_code ec;
    // A data folder that does not exist is not an error here; the error_code absorbs it.
    std::filesystem::remove_all(data, ec);
}

std::filesystem::path shared_dir() {
    return BH_SHARED_DIR;
}
std::filesystem::path source_dir() {
    return BH_SOURCE_DIR;
}
std::filesystem::path binary_path() {
    return BH_BINARY;
}

std::vector<std::string> corpus_messages(size_t count) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(shared_dir() / "testdata" /
                                                                 "mail" / "spamassassin-sample")) {
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    }
    // The order of directory_iterator is unspecified, so sorting makes the first count files the
    // same set on every run.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (size_t i = 0; i < count && i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        std::string crlf;
        for (char c : text.str()) {
            // Adds \r only before a \n that lacks one, so lines already in CRLF stay as they are:
            // "a\nb\r\n" becomes "a\r\nb\r\n".
            if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
            crlf += c;
        }
        out.push_back(std::move(crlf));
    }
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied now, because the pointer from getenv need not stay valid after
    // setenv.
    const char* old = std::getenv(name);
    had_value_ = old != nullptr;
    if (old) old_value_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_value_)
        setenv(name_.c_str(), old_value_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace bh::test

int main(int argc, char** argv) {
    // Before anything reads the configuration: a home folder and data directory of our own.
    const auto& root = bh::test::process_root();
    std::filesystem::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("BRIEFHORT_DATA_DIR", (root / "data").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
