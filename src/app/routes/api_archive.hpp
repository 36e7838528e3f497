// Where the archive lives, backup copies of it, moving it and switching to a saved copy:
// /api/backup/info, /api/backup/copy, /api/archive/move, /api/archive/restore. A move or
// restore only writes the pointer file; it takes effect at the next start, which /api/restart
// brings about on the same port (refused while a job runs). Folders are typed as full paths
// (a leading "~" is the home folder); a relative one is refused.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_archive(App& app);

// Checks a folder chosen as a saved copy: `ok`, `archive_dir` (resolved when ok), `errors`
// (at most one message).
nlohmann::ordered_json _archive_validation(std::string_view archive_dir_raw);

}  // namespace bh::app::routes
