// Locates the data folders that ship beside the program (templates, static files, migrations).
#pragma once

#include <filesystem>
#include <string_view>

namespace bh::resources {

// The folder `name` of the installed program: beside the executable, in ../share/briefhort, or,
// for a development build, in the source tree. Throws when none exists.
std::filesystem::path dir(std::string_view name);

}  // namespace bh::resources
