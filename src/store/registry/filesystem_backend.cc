/*
 * Reads the root directory from a JSON configuration and opens a file-system store there. Both
 * ways of opening go through config first, so a bad configuration fails before the disk is
 * touched. open passes the root straight to FsStore::open, while open_existing first requires the
 * directory layout to be present.
 */
#include "store/registry/filesystem_backend.h"

#include <sys/stat.h>

#include "core/text.h"
#include "store/fs_files.h"
#include "store/fs_store.h"

namespace vornix_store::registry {
namespace {

constexpr std::string_view kKind = "filesystem";

StoreError invalid(std::string message) { return StoreError::InvalidConfig{std::string(kKind), std::move(message)}; }

// How a JSON value of the wrong type is named in the message.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "unit value";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    // The JSON library keeps parsed non-negative integers as unsigned, and values above the signed
    // 64-bit maximum need this branch to print correctly.
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + vornix_core::format_double(v.get<double>()) + "`";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

bool is_directory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts; a stat that fails for any reason
  // gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

StoreResult<FilesystemConfig> FilesystemBackend::config(const StorageConfig& config) {
  const auto& object = config.object();
  auto it = object.find("root");
  if (it == object.end()) return std::unexpected(invalid("missing field `root`"));
  // A root of 5 gives "invalid type: integer `5`, expected path string".
  if (!it->is_string()) return std::unexpected(invalid("invalid type: " + describe(*it) + ", expected path string"));
  return FilesystemConfig{it->get<std::string>()};
}

vornix_runtime::Task<StoreResult<std::shared_ptr<FullStore>>> FilesystemBackend::open(const StorageConfig& config) {
  auto fs = FilesystemBackend::config(config);
  if (!fs) co_return std::unexpected(std::move(fs.error()));
  auto store = FsStore::open(std::move(fs->root));
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return std::shared_ptr<FullStore>(std::move(*store));
}

vornix_runtime::Task<StoreResult<std::shared_ptr<ReadStore>>> FilesystemBackend::open_existing(
    const StorageConfig& config) {
  auto fs = FilesystemBackend::config(config);
  if (!fs) co_return std::unexpected(std::move(fs.error()));
  // Comes before the stat calls so that an unacceptable path gets its own error, not the
  // unreachable one.
  if (auto ok = fs_files::check_path_text(fs->root); !ok) co_return std::unexpected(std::move(ok.error()));
  // Must precede FsStore::open, which creates missing directories. One of the two alone is not
  // enough.
  if (!is_directory(fs_files::join(fs->root, "blobs")) || !is_directory(fs_files::join(fs->root, "roots"))) {
    co_return std::unexpected(StoreError::TransactorStorageUnreachable{fs->root});
  }
  auto store = FsStore::open(std::move(fs->root));
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return std::shared_ptr<ReadStore>(std::move(*store));
}

}  // namespace vornix_store::registry
