/*
 * Prefixes the database name; the differing prefixes keep the two kinds from colliding.
 */
#include "store/root_names.h"

namespace vornix_store {

std::string db_root_name(std::string_view database) { return "db:" + std::string(database); }

std::string meta_root_name(std::string_view database) { return "meta:" + std::string(database); }

}  // namespace vornix_store
