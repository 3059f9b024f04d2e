#pragma once
// The enumerations the state shares with the screens. The screens index
// their labels by position, so the order is fixed.

#include "app/model/connection_enums.h"

namespace velt {

// Which catalog entries the catalog page lists.
enum class CatalogFilter { all, available, unavailable, untested };

// A node's direct-test result as the screens show it: none fresh, a fresh
// success, a fresh failure.
enum class DirectTestStatus { pending, passed, failed };

}  // namespace velt
