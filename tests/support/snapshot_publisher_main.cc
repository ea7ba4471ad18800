// Publishes what a transactor has committed as a snapshot, the way the transactor itself would:
// connects a peer to ENDPOINT for DATABASE, writes that peer's current value under STORE_ROOT and
// prints the snapshot's basis. Options:
//   encrypted           (every blob encrypted under a storage key wrapped by "kek/storage")
//   keys_per_segment N  (an index manifest over segments of at most N keys)
#include <iostream>
#include <string>

#include "peer/connection.h"
#include "runtime/spawn.h"
#include "snapshot_writer.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " ENDPOINT DATABASE STORE_ROOT [encrypted] [keys_per_segment N]\n";
    return 2;
  }
  vornix_test::SnapshotOptions options;
  for (int i = 4; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "encrypted") {
      options.encryption = vornix_test::SnapshotEncryption{};
    } else if (word == "keys_per_segment" && i + 1 < argc) {
      options.keys_per_segment = std::stoul(argv[++i]);
    } else {
      std::cerr << "unknown option " << word << "\n";
      return 2;
    }
  }
  auto conn = vornix_runtime::block_on(vornix_peer::Connection::connect(vornix_peer::ConnectConfig(argv[1], argv[2])));
  if (!conn || !*conn) {
    std::cerr << "cannot connect to " << argv[1] << ": "
              << (conn ? conn->error().to_string() : conn.error().to_string()) << "\n";
    return 1;
  }
  const vornix_db::Db db = (**conn)->db();
  vornix_test::publish_snapshot(argv[3], argv[2], db, options);
  std::cout << db.basis_t << std::endl;
  return 0;
}
