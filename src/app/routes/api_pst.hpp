// Starting a PST import from the browser (/api/pst/import). It runs as the one background job,
// followed and stopped through the job endpoints like a mailbox backup.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_pst(App& app);

}  // namespace bh::app::routes
