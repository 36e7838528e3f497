// The setup wizard under /setup: welcome and an existing archive folder (step 1), a new IMAP
// account (step 2), and the confirmation of a chosen archive (step 3).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_setup(App& app);

// Examines a folder that the user names as an existing archive, reading only: `ok`,
// `archive_dir`, `errors` (at most one), `warnings`, `account_count`, `email_count`,
// `db_size_bytes`, `has_key_file`, `has_blob_dir`.
nlohmann::ordered_json _validate_archive_dir(std::string_view archive_path);

}  // namespace bh::app::routes
