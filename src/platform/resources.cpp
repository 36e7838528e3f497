/*
 * Finds a named data folder by trying, in order, the subfolder beside the executable,
 * ../share/briefhort/<name> relative to it, and the source tree's folder compiled in as
 * BH_SOURCE_DIR; the first that is a directory wins.
 */
#include "platform/resources.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bh::resources {

namespace {
std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where /proc/self/exe cannot be read, the path is empty, and the first two candidates become
    // relative to the working directory.
    return ec ? std::filesystem::path() : exe.parent_path();
}
}  // namespace

std::filesystem::path dir(std::string_view name) {
    const auto exe_dir = executable_dir();
    const std::array<std::filesystem::path, 3> candidates = {
        exe_dir / name,
        exe_dir / ".." / "share" / "briefhort" / name,
        std::filesystem::path(BH_SOURCE_DIR) / name,
    };
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (!candidate.empty() && std::filesystem::is_directory(candidate, ec)) return candidate;
    }
    throw std::runtime_error("Der Programmordner „" + std::string(name) + "“ fehlt.");
}

}  // namespace bh::resources
