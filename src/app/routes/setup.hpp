// The setup wizard's routes under /setup.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_setup(App& app);

}  // namespace bh::app::routes
