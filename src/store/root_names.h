// Names of the roots that hold a database's records.
#pragma once

#include <string>
#include <string_view>

namespace vornix_store {

// "db:" and the database name, unchanged (no escaping): the root of the database's root record.
std::string db_root_name(std::string_view database);
// "meta:" and the database name, unchanged: the database's metadata root.
std::string meta_root_name(std::string_view database);

}  // namespace vornix_store
