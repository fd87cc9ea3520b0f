#pragma once
// A throw-away certificate authority for the TLS tests: a CA and a server
// certificate for 127.0.0.1 and localhost (or the names given), made with the
// openssl tool in a temporary directory that is removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <string>

struct TestCa {
  std::filesystem::path dir;
  std::string ca_pem, server_pem, server_key;
  // Signed by the same CA with the same key: one whose validity ended a day
  // ago, and one for a name that is not the server's.
  std::string expired_pem, misnamed_pem;

  explicit TestCa(const std::string& name, const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
    char tmpl[] = "/tmp/tarnwick-ca-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ca_pem = (dir / "ca.pem").string();
    server_pem = (dir / "server.pem").string();
    server_key = (dir / "server.key").string();
    expired_pem = (dir / "expired.pem").string();
    misnamed_pem = (dir / "misnamed.pem").string();
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-keyout ca.key -out ca.pem -subj '/CN=" +
        name +
        "' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
        "-out server.csr -subj '/CN=localhost' && "
        "printf 'subjectAltName=" +
        alt_names +
        "\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 "
        "-extfile ext.cnf -out expired.pem && "
        "printf 'subjectAltName=DNS:elsewhere.invalid\\nextendedKeyUsage=serverAuth\\n' > misnamed.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile misnamed.cnf -out misnamed.pem";
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ok = false;
};
