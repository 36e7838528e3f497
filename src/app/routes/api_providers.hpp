// The domain lookup of the setup page (/api/domain-lookup).
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_providers(App& app);

}  // namespace bh::app::routes
