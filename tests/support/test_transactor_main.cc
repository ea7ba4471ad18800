// Runs a scripted test transactor from a scenario file, prints its port on the first line of
// standard output, and serves until it receives SIGINT or SIGTERM. Scenario lines ('#' starts a
// comment; byte payloads are hexadecimal):
//   schema HEX | heartbeat_ms N | auto_heartbeats on|off | index_basis T
//   report T INSTANT [DATOMS]
//   transact ok [INSTANT [DATOMS [TEMPIDS]]] | transact status CODE MESSAGE...
//   sync status CODE MESSAGE...
//   subscribe refuse CODE MESSAGE... | subscribe silent | subscribe end_after_backfill
//   storage none | storage memory | storage filesystem DIR | storage plugin KIND CONFIG_JSON
//   tls CERT_FILE KEY_FILE      (must come first)
//   apply_forms                 (Transact calls without a scripted outcome commit their forms)
//   transact unpublished        (commits without sending the report to subscribers)
//   commands                    (answers lines on standard input: "live" prints the number of
//                                live subscriptions, "count METHOD" the calls of a method)
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "form_applier.h"
#include "test_transactor.h"
#include "wire_writers.h"

namespace {

using vornix_test::Bytes;

std::string rest_of(std::istringstream& in) {
  std::string s;
  std::getline(in >> std::ws, s);
  return s;
}

grpc::Status status_from(std::istringstream& in) {
  int code = 0;
  in >> code;
  return grpc::Status(static_cast<grpc::StatusCode>(code), rest_of(in));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int fail(int line, const std::string& why) {
  std::cerr << "scenario line " << line << ": " << why << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " SCENARIO\n";
    return 2;
  }
  std::ifstream file(argv[1]);
  if (!file) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(file, l);) lines.push_back(l.substr(0, l.find('#')));

  std::optional<vornix_test::TlsFiles> tls;
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string word, cert, key;
    if (in >> word && word == "tls" && in >> cert >> key) tls = vornix_test::TlsFiles{read_file(cert), read_file(key)};
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before gRPC starts its threads

  vornix_test::TestTransactor t(tls);
  bool commands = false;
  int number = 0;
  for (const auto& l : lines) {
    ++number;
    std::istringstream in(l);
    std::string word;
    if (!(in >> word) || word == "tls") continue;
    if (word == "commands") {
      commands = true;
    } else if (word == "apply_forms") {
      auto applier = std::make_shared<vornix_test::FormApplier>();
      t.set_forms_applier([applier](const Bytes& forms, std::uint64_t tt, std::int64_t instant)
                              -> std::expected<vornix_test::AppliedForms, std::string> {
        auto applied = applier->apply(forms, tt, instant);
        if (!applied) return std::unexpected(applied.error());
        return vornix_test::AppliedForms{std::move(applied->datoms), std::move(applied->tempids)};
      });
    } else if (word == "schema") {
      std::string hex;
      in >> hex;
      t.set_schema(vornix_test::hex_bytes(hex));
    } else if (word == "heartbeat_ms") {
      std::uint64_t ms = 0;
      in >> ms;
      t.set_heartbeat_interval_ms(ms);
    } else if (word == "auto_heartbeats") {
      t.set_auto_heartbeats(rest_of(in) == "on");
    } else if (word == "index_basis") {
      std::uint64_t v = 0;
      in >> v;
      t.set_index_basis(v);
    } else if (word == "report") {
      std::uint64_t tt = 0;
      std::int64_t instant = 0;
      std::string hex;
      in >> tt >> instant >> hex;
      t.publish_report(tt, instant, vornix_test::hex_bytes(hex));
    } else if (word == "transact") {
      std::string how;
      in >> how;
      vornix_test::TransactOutcome o;
      if (how == "status") {
        o.status = status_from(in);
      } else if (how == "unpublished") {
        o.publish = false;
      } else if (how == "ok") {
        std::string datoms, tempids;
        in >> o.tx_instant >> datoms >> tempids;
        o.datoms = vornix_test::hex_bytes(datoms);
        if (!tempids.empty()) o.tempids = vornix_test::hex_bytes(tempids);
      } else {
        return fail(number, "transact ok|status");
      }
      t.queue_transact(std::move(o));
    } else if (word == "sync") {
      std::string how;
      in >> how;
      if (how != "status") return fail(number, "sync status CODE MESSAGE");
      t.queue_sync_status(status_from(in));
    } else if (word == "subscribe") {
      std::string how;
      in >> how;
      vornix_test::SubscribeFault f;
      if (how == "refuse") {
        f.refuse = status_from(in);
      } else if (how == "silent") {
        f.silent = true;
      } else if (how == "end_after_backfill") {
        f.end_after_backfill = true;
      } else {
        return fail(number, "subscribe refuse|silent|end_after_backfill");
      }
      t.queue_subscribe_fault(std::move(f));
    } else if (word == "storage") {
      std::string kind;
      in >> kind;
      vornix_test::pb::StorageConnection s;
      if (kind == "none") {
        t.set_storage_info(std::nullopt);
        continue;
      } else if (kind == "memory") {
        s.mutable_memory();
      } else if (kind == "filesystem") {
        s.mutable_filesystem()->set_data_dir(rest_of(in));
      } else if (kind == "plugin") {
        std::string plugin_kind;
        in >> plugin_kind;
        s.mutable_plugin()->set_kind(plugin_kind);
        s.mutable_plugin()->set_config_json(rest_of(in));
      } else {
        return fail(number, "storage none|memory|filesystem DIR|plugin KIND CONFIG_JSON");
      }
      t.set_storage_info(s);
    } else {
      return fail(number, "unknown word " + word);
    }
  }

  std::cout << t.port() << std::endl;
  if (commands) {
    std::thread([&t] {
      for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string word, method;
        in >> word >> method;
        if (word == "live") std::cout << t.live_subscriptions() << std::endl;
        if (word == "count") std::cout << t.count(method) << std::endl;
      }
    }).detach();
  }
  int sig = 0;
  sigwait(&signals, &sig);
  t.shutdown();
  return 0;
}
