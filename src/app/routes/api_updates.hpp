// The on-demand update check (/api/update/check).
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_updates(App& app);

}  // namespace bh::app::routes
