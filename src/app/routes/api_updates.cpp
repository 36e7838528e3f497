#include "app/routes/api_updates.hpp"

#include "app/app.hpp"
#include "app/config.hpp"
#include "app/services/updates.hpp"

namespace bh::app::routes {

void register_api_updates(App& app) {
    // Always a fresh fetch, with the policy as it stands now.
    app.server().route("POST", "/api/update/check", "api.update_check", [](http::Request&) {
        return http::Reply::json(updates::update_check_reply(config::load_app_policy()));
    });
}

}  // namespace bh::app::routes
