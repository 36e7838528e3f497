#include "app/routes/accounts.hpp"

#include "app/app.hpp"

namespace bh::app::routes {

void register_accounts(App& /*app*/) {}

}  // namespace bh::app::routes
