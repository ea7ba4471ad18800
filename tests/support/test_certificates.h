// Certificates made for a test by the openssl command, in a directory of their own that goes with
// the object: a CA, a server certificate it signs for the name vornix.test (server.pem,
// server.key), and an unrelated CA (other.pem).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vornix_test {

class Certificates {
 public:
  Certificates() {
    dir_ = std::filesystem::temp_directory_path() / ("vornix-tls-" + std::to_string(::getpid()) + "-" + std::to_string(next_id()));
    std::filesystem::create_directories(dir_);
    auto d = dir_.string();
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string quiet = " >/dev/null 2>&1";
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 1 -subj /CN=vornix-test-ca" + quiet);
    run("openssl req -x509" + ec + " -keyout " + d + "/other.key -out " + d + "/other.pem -days 1 -subj /CN=other-ca" + quiet);
    run("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=vornix.test" + quiet);
    std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:vornix.test\n";
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/server.pem -days 1 -extfile " + d + "/ext.cnf" + quiet);
  }
  ~Certificates() { std::filesystem::remove_all(dir_); }

  std::string read(const std::string& name) const {
    std::ifstream f(dir_ / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool ok() const { return ok_; }

 private:
  static int next_id() {
    static int id = 0;
    return ++id;
  }
  void run(const std::string& cmd) { ok_ = ok_ && std::system(cmd.c_str()) == 0; }
  std::filesystem::path dir_;
  bool ok_ = true;
};

}  // namespace vornix_test
