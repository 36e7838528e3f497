#include "app/routes/setup.hpp"

#include "app/app.hpp"
#include "app/config.hpp"

namespace bh::app::routes {

void register_setup(App& app) {
    app.server().route("GET", "/setup/", "setup.step1", [&app](http::Request& req) {
        return app.page(req, "setup/step1.html",
                        {{"current_data_dir", config::paths().DATA_DIR.string()}});
    });
}

}  // namespace bh::app::routes
