// The search page, the message page and attachment downloads.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_search(App& app);

}  // namespace bh::app::routes
