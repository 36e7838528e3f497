// The mailbox on the server from the pages: how full it is (/api/sichern/quota), its trash,
// junk and drafts folders (/api/cleanup/info), and emptying one of them (/api/cleanup/empty).
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_api_mailbox(App& app);

}  // namespace bh::app::routes
