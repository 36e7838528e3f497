// The JSON API under /api; each concern registers its endpoints in the "api" group.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api(App& app);

}  // namespace bh::app::routes
