// The "Archiv" page (/archiv): health, care, backup copies, moves and restores; its script
// calls the maintenance and archive endpoints of the API.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_archive_page(App& app);

}  // namespace bh::app::routes
