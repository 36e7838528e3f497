#include "app/routes/search.hpp"

#include "app/app.hpp"

namespace bh::app::routes {

void register_search(App& /*app*/) {}

}  // namespace bh::app::routes
