// Runs a scripted test transactor from a scenario file, prints its port on the first line of
// standard output, and serves until it receives SIGINT or SIGTERM. Scenario lines ('#' starts a
// comment; byte payloads are hexadecimal):
//   schema HEX | heartbeat_ms N | auto_heartbeats on|off | index_basis T
//   report T INSTANT [DATOMS]
//   transact ok [INSTANT [DATOMS [TEMPIDS]]] | transact status CODE MESSAGE...
//   sync status CODE MESSAGE...
//   subscribe refuse CODE MESSAGE... | subscribe silent | subscribe unanswered
//   subscribe end_after_backfill
//                               (silent: the response headers and nothing more; unanswered: not
//                                even the headers; each line scripts one Subscribe call)
//   storage none | storage memory | storage filesystem DIR | storage plugin KIND CONFIG_JSON
//   tls CERT_FILE KEY_FILE
//   port N                      (serve on port N rather than on any free one)
//   log FILE                    (every commit is appended to FILE before it is published or
//                                answered; a start with the same FILE first commits again what it
//                                holds, so a transactor killed at any moment restarts with its
//                                history)
//   apply_forms                 (Transact calls without a scripted outcome commit their forms)
//   transact unpublished        (commits without sending the report to subscribers)
//   transact unanswered         (commits nothing and answers nothing until the call is cancelled)
//   commands                    (answers lines on standard input: "live" prints the number of
//                                live subscriptions, "count METHOD" the calls of a method)
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The commit log: a line "T INSTANT DATOMS FORMS" per commit, its fields apart by tabs, payloads
// in hexadecimal, FORMS "-" for a commit that was scripted rather than applied. Each line goes to
// the file in one write, so a kill leaves at most a last line without its newline: a commit that
// was never answered.
class CommitLog {
 public:
  explicit CommitLog(std::string path) : path_(std::move(path)) {}

  // Commits again what the file holds, through `applier` when the forms were applied, and cuts off
  // a torn last line so that later lines start on a line of their own.
  void replay(vornix_test::TestTransactor& t, vornix_test::FormApplier* applier) {
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    std::istringstream lines(text.substr(0, whole));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string tt, instant, datoms, forms;
      std::getline(fields, tt, '\t');
      std::getline(fields, instant, '\t');
      std::getline(fields, datoms, '\t');
      std::getline(fields, forms, '\t');
      const std::uint64_t t_of = std::stoull(tt);
      const std::int64_t at = std::stoll(instant);
      if (applier && forms != "-") (void)applier->apply(vornix_test::hex_bytes(forms), t_of, at);
      t.publish_report(t_of, at, vornix_test::hex_bytes(datoms));
    }
    if (whole != text.size()) std::filesystem::resize_file(path_, whole);
  }

  void append(const vornix_test::pb::TxReport& r, const Bytes& forms) {
    const std::string& d = r.datoms();
    std::string line = std::to_string(r.t()) + "\t" + std::to_string(r.tx_instant()) + "\t" +
                       vornix_test::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size())) +
                       "\t" + (forms.empty() ? std::string("-") : vornix_test::to_hex(forms)) + "\n";
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0 || ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::cerr << "cannot append to " << path_ << "\n";
      std::abort();  // a commit that is answered must be in the log
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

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

  // What the server is made with, and the log, whatever line they are on.
  std::optional<vornix_test::TlsFiles> tls;
  int port = 0;
  std::optional<CommitLog> commit_log;
  for (const auto& l : lines) {
    std::istringstream in(l);
    std::string word, cert, key;
    if (!(in >> word)) continue;
    if (word == "tls" && in >> cert >> key) tls = vornix_test::TlsFiles{read_file(cert), read_file(key)};
    if (word == "port") in >> port;
    if (word == "log") commit_log.emplace(rest_of(in));
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before gRPC starts its threads

  vornix_test::TestTransactor t(tls, port);
  if (t.port() == 0) {
    std::cerr << "cannot listen on port " << port << "\n";
    return 2;
  }
  std::shared_ptr<vornix_test::FormApplier> applier;
  bool commands = false;
  int number = 0;
  for (const auto& l : lines) {
    ++number;
    std::istringstream in(l);
    std::string word;
    if (!(in >> word) || word == "tls" || word == "port" || word == "log") continue;
    if (word == "commands") {
      commands = true;
    } else if (word == "apply_forms") {
      applier = std::make_shared<vornix_test::FormApplier>();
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
      } else if (how == "unanswered") {
        o.unanswered = true;
      } else if (how == "ok") {
        std::string datoms, tempids;
        in >> o.tx_instant >> datoms >> tempids;
        o.datoms = vornix_test::hex_bytes(datoms);
        if (!tempids.empty()) o.tempids = vornix_test::hex_bytes(tempids);
      } else {
        return fail(number, "transact ok|status|unpublished|unanswered");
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
      } else if (how == "unanswered") {
        f.unanswered = true;
      } else if (how == "end_after_backfill") {
        f.end_after_backfill = true;
      } else {
        return fail(number, "subscribe refuse|silent|unanswered|end_after_backfill");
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

  if (commit_log) {
    commit_log->replay(t, applier.get());
    t.set_commit_hook(
        [&commit_log](const vornix_test::pb::TxReport& r, const Bytes& forms) { commit_log->append(r, forms); });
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
