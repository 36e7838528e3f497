/*
 * Routes the setup page's domain lookup: the request's JSON body goes to
 * providers::domain_lookup_reply, and its result is returned as JSON.
 */
#include "app/routes/api_providers.hpp"

#include "app/app.hpp"
#include "app/providers.hpp"

namespace bh::app::routes {

void register_api_providers(App& app) {
    app.server().route("POST", "/api/domain-lookup", "api.domain_lookup", [](http::Request& req) {
        return http::Reply::json(providers::domain_lookup_reply(req.json()));
    });
}

}  // namespace bh::app::routes
