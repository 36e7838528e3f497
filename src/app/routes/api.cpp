#include "app/routes/api.hpp"

#include "app/app.hpp"

namespace bh::app::routes {

void register_api(App& /*app*/) {}

}  // namespace bh::app::routes
