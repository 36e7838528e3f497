// The account pages: list, edit and delete IMAP accounts and PST sources.
#pragma once

namespace bh::app {
class App;
}

namespace bh::app::routes {

void register_accounts(App& app);

}  // namespace bh::app::routes
