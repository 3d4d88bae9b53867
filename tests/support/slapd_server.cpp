/*
 * Makes a test CA and certificates, writes a slapd configuration, runs slapd on a loopback port
 * and fills it with entries over LDAP. Start does this in a fixed order inside one temporary
 * directory, as later steps read the files of earlier ones, and returns the first failure as text.
 * The entries go in through uri(), which is right only once port_ is set from the started server.
 */
#include "tests/support/slapd_server.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/mariadb_server.h"
#include "tests/support/temp_dir.h"

namespace traskel::tests::support {
namespace {

// The temporary stream closes at the end of the statement, so the text is on file before another
// program is started to read it.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

SlapdServer::SlapdServer(int first_port) : dir_(std::make_unique<TempDir>()), first_port_(first_port) {}

SlapdServer::~SlapdServer() { Stop(); }

const std::string& SlapdServer::dir() const { return dir_->path(); }
std::string SlapdServer::ca_file() const { return dir() + "/ca.pem"; }
std::string SlapdServer::other_ca_file() const { return dir() + "/other-ca.pem"; }

std::string SlapdServer::Start(const std::string& ldif, const std::string& san, int days) {
  const std::string d = dir();
  std::string out;
  // Its common name is the first of the names.
  const std::string first = san.substr(0, san.find(','));
  const std::string common_name = first.substr(first.find(':') + 1);
  // set -e makes a failure of any openssl step the status of the whole script. The names go
  // through an extension file because signing a request does not copy its extensions by default.
  const std::string certs =
      "set -e; cd '" + d +
      "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Traskel Test CA' -keyout ca.key -out ca.pem; "
      "openssl req -newkey rsa:2048 -nodes -subj '/CN=" +
      common_name +
      "' -keyout server.key -out server.csr; "
      "printf 'subjectAltName=" +
      san +
      "\\n' > san.ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
      std::to_string(days) +
      " -extfile san.ext "
      "-out server.pem; "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Traskel Other CA' -keyout other-ca.key "
      "-out other-ca.pem";
  if (RunProgram({"bash", "-c", certs}, &out, 60) != 0) return "making test certificates failed: " + out;
  if (RunProgram({"slappasswd", "-s", kRootPassword}, &out, 30) != 0) return "slappasswd failed: " + out;
  std::string hash = out.substr(0, out.find('\n'));
  std::string conf;
  // The order matters: inetorgperson and nis use definitions of the schemas before them.
  for (const char* schema : {"core", "cosine", "inetorgperson", "nis"}) {
    conf += std::string("include /etc/ldap/schema/") + schema + ".schema\n";
  }
  // slapd takes the first access rule that matches, so the one for userPassword must precede the
  // general read rule. prtotal lifts the size limit for paged searches only.
  conf += "modulepath /usr/lib/ldap\nmoduleload back_mdb\nmoduleload memberof\n"
          "pidfile " + d + "/slapd.pid\n"
          "TLSCACertificateFile " + d + "/ca.pem\nTLSCertificateFile " + d + "/server.pem\n"
          "TLSCertificateKeyFile " + d + "/server.key\n"
          "database mdb\nmaxsize 104857600\nsuffix \"" + kSuffix + "\"\nrootdn \"" + kRootDN + "\"\n"
          "rootpw " + hash + "\ndirectory " + d + "/db\n"
          "limits * size.soft=" + std::to_string(kSizeLimit) + " size.hard=" + std::to_string(kSizeLimit) +
          " size.prtotal=unlimited\n"
          "overlay memberof\n"
          "access to attrs=userPassword by self write by anonymous auth by * none\n"
          "access to * by * read\n";
  Write(d + "/slapd.conf", conf);
  // slapd does not create its database directory.
  std::filesystem::create_directories(d + "/db");
  auto at = [](int port) { return "ldap://127.0.0.1:" + std::to_string(port); };
  ServerOnPort server = StartOnLoopbackPort(
      first_port_,
      [&](int port) {
        // Giving -d, even with 0, keeps slapd in the foreground, so the spawned process stays the
        // server itself.
        return SpawnProcess({"slapd", "-f", d + "/slapd.conf", "-h", at(port) + "/", "-d", "0"}, d + "/slapd.log");
      },
      [&](int port) {
        // Reads the root entry, which takes an LDAP answer: a port that merely accepts connections
        // does not pass.
        return RunProgram({"ldapsearch", "-x", "-H", at(port), "-b", "", "-s", "base"}, &out, 10) == 0;
      },
      d + "/slapd.log");
  pid_ = server.pid;
  port_ = server.port;
  if (pid_ < 0) return "slapd " + server.problem;
  // The suffix entry comes first because an entry cannot be added before its parent.
  Write(d + "/base.ldif", std::string("dn: ") + kSuffix + "\nobjectClass: dcObject\nobjectClass: organization\n"
                          "dc: example\no: Example\n\n" + ldif);
  // With -c ldapadd goes on after a refused entry but still exits with an error, so the output can
  // name several.
  if (RunProgram({"ldapadd", "-x", "-c", "-H", uri(), "-D", kRootDN, "-w", kRootPassword, "-f", d + "/base.ldif"},
                 &out, 120) != 0) {
    return "ldapadd failed: " + out.substr(0, 2000);
  }
  return "";
}

void SlapdServer::Stop() {
  if (pid_ > 0) StopProcess(pid_);
  pid_ = -1;
}

}  // namespace traskel::tests::support
