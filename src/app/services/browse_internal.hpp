// The steps of the browse service that its tests look into.
#pragma once

#include <string>
#include <vector>

#include "app/services/browse.hpp"
#include "platform/sqlite.hpp"

namespace bh::browse {

// The statement that reads one folder's positions (id and sort key) in `order`, walking
// `descending` or not, after a position or from the start. Its placeholders: the account id, the
// folder (NULL for none), with `after_position` the key twice and the id, then the filters'
// values, which it appends to `values`, and last the limit.
std::string _scope_sql(ListOrder order, bool descending, bool after_position,
                       const search::SearchFilters& filters, std::vector<sql::Value>& values);

}  // namespace bh::browse
