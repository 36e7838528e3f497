#include "app/routes/api_connection.hpp"

#include "app/app.hpp"
#include "app/services/connection.hpp"

namespace bh::app::routes {

void register_api_connection(App& app) {
    // A body that is not JSON counts as an empty object; the service reads the fields and
    // writes the two log records.
    app.server().route("POST", "/api/verbindungstest", "api.verbindungstest",
                       [](http::Request& req) {
                           return http::Reply::json(connection::test_imap_request(req.json()));
                       });
}

}  // namespace bh::app::routes
