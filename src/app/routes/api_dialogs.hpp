// The operating system's folder and file dialogs for the pages (the chosen path goes back to the
// page, which sends it on to the endpoint that needs it), and the data directory opened in the
// file manager.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_dialogs(App& app);

}  // namespace bh::app::routes
