// The connection test of the setup page (/api/verbindungstest).
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_connection(App& app);

}  // namespace bh::app::routes
