// Care of the archive from the browser: the eight endpoints under /api/maintenance/.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_maintenance(App& app);

}  // namespace bh::app::routes
