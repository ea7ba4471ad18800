/*
 * Decodes arbitrary bytes as a database root and traps if an accepted root holds a current id
 * whose text is not 64 characters long; rejected input simply passes.
 */
#include <string>
#include <vector>

#include "store/db_root.h"

std::vector<std::vector<std::uint8_t>> fuzz_seeds() {
  auto b = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  const std::string id(64, 'a');
  const std::string ids = id + "\n" + id + "\n" + id + "\n" + id + "\n";
  // The variants cover CRLF line ends, a plus sign, and the largest unsigned and smallest signed
  // 64-bit numbers.
  return {
      b("7\n42\n-\n-\n-\n-\n"),
      b("vornix-root-v5\r\n1\r\n2\r\n" + ids + "t\n-5\n-\n99\n-7\n3\n" + ids),
      b("vornix-root-v4\n+1\n18446744073709551615\n" + ids + "-\n-9223372036854775808\n"),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto root = vornix_store::DbRoot::decode({data, size});
  // A decoded record names only well-formed ids.
  if (root && root->current_roots) {
    for (const auto& id : *root->current_roots) {
      if (id.text().size() != 64) __builtin_trap();
    }
  }
  return 0;
}
