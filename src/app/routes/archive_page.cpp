#include "app/routes/archive_page.hpp"

#include "app/app.hpp"
#include "app/config.hpp"

namespace bh::app::routes {

void register_archive_page(App& app) {
    app.server().route("GET", "/archiv", "archive.archive_page", [&app](http::Request& req) {
        // BRIEFHORT_DATA_DIR keeps the folder in use: the page then offers no restart.
        return app.page(req, "main/archive.html",
                        {{"data_dir", config::paths().DATA_DIR.string()},
                         {"data_dir_from_environment", config::data_dir_from_environment()}});
    });
}

}  // namespace bh::app::routes
