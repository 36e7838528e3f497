// The real program, started the way a user starts it, with its own home folder and data
// directory and a stand-in for the browser opener that records the address it was asked to open.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "support/subprocess.hpp"
#include "support/test_env.hpp"

namespace bh::test {

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Program {
  public:
    // Where the program learns its data directory: from BRIEFHORT_DATA_DIR, or from the pointer
    // file in its home folder, as after a move.
    enum class DataDirFrom { environment, pointer };

    // Home folder `root`/home; data directory `data_dir`, by default `root`/data.
    explicit Program(const TempDir& root, const std::filesystem::path& binary = binary_path(),
                     const std::filesystem::path& data_dir = {},
                     DataDirFrom from = DataDirFrom::environment)
        : root_(root),
          home_("HOME", (root / "home").c_str()),
          data_("BRIEFHORT_DATA_DIR", from == DataDirFrom::pointer
                                          ? nullptr
                                          : (data_dir.empty() ? root / "data" : data_dir).c_str()),
          path_("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str()) {
        std::filesystem::create_directories(root / "home");
        if (from == DataDirFrom::pointer) {
            write_file(root / "home" / ".briefhort-data-dir",
                       (data_dir.empty() ? root / "data" : data_dir).string());
        }
        // Written under another name first, so that "opened" appears only with its content.
        const std::string opened = (root / "opened").string();
        write_file(root / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + opened +
                                                  ".part\"\n" + "mv \"" + opened + ".part\" \"" +
                                                  opened + "\"\n");
        std::filesystem::permissions(root / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        std::filesystem::remove(root / "out.txt");
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary.string()},
                                                  root / "out.txt");
    }

    // The port from the line the program prints once it listens.
    int wait_for_port() {
        static const std::regex address(R"(http://127\.0\.0\.1:(\d+))");
        for (int i = 0; i < 300; ++i) {
            std::smatch m;
            std::string out = read_all(root_ / "out.txt");
            if (std::regex_search(out, m, address)) return std::stoi(m[1]);
            if (!process_->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }
    std::string output() const { return read_all(root_ / "out.txt"); }
    bool running() { return process_->running(); }
    void kill_now() { process_->kill_now(); }

    // Whether the program ended without ever serving and without opening the browser.
    bool ended_without_serving() {
        if (wait_for_port() != 0) return false;
        for (int i = 0; i < 100 && running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !running() && !std::filesystem::exists(root_ / "opened");
    }

  private:
    const TempDir& root_;
    ScopedEnv home_, data_, path_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace bh::test
