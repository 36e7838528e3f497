#include "app/routes/archive_page.hpp"

#include "app/app.hpp"
#include "app/config.hpp"

namespace bh::app::routes {

void register_archive_page(App& app) {
    app.server().route("GET", "/archiv", "archive.archive_page", [&app](http::Request& req) {
        return app.page(req, "main/archive.html",
                        {{"data_dir", config::paths().DATA_DIR.string()}});
    });
}

}  // namespace bh::app::routes
