// Starting an import of mail files from the browser (/api/import/mbox): an mbox file, an .eml
// file or a folder of them. It runs as the one background job, followed and stopped through the
// job endpoints like a mailbox backup.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_mbox(App& app);

}  // namespace bh::app::routes
