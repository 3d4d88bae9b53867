/*
 * Runs the npm emulators as node child processes and reports trouble through error strings. Each
 * constructor checks that both scripts are installed, starts its emulator on port 0 so that the
 * kernel picks a free port, and then reads that port back from the child's listening sockets. An
 * endpoint is therefore usable only once the constructor has ended with an empty error. Azurite
 * also gets its containers then, over HTTP, with requests signed by the same key the emulator was
 * started with.
 */
#include "tests/support/object_stores.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <filesystem>

namespace traskel::tests::support {

namespace {

std::string Modules() { return SourceDir() + "/tests/node_modules/"; }

// Padding brings the length to a multiple of four, so a 32-byte SHA-256 MAC gives 4 * ((32 + 2) /
// 3) = 44 characters. EVP_EncodeBlock also writes a NUL after them, which falls on the string's
// own terminator.
std::string Base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len < 0 ? 0 : static_cast<size_t>(len));
  return out;
}

std::string Unbase64(const std::string& text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) return "";
  size_t n = static_cast<size_t>(len);
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so each trailing '=' takes one off
  // the length: "QQ==" decodes to 3 bytes, of which 1 stays.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && n > 0; --i) --n;
  out.resize(n);
  return out;
}

}  // namespace

std::string ObjectStoresMissing() {
  for (const char* module : {"s3rver/bin/s3rver.js", "azurite/dist/src/blob/main.js"}) {
    if (!std::filesystem::exists(Modules() + module)) {
      return "the npm test components are not installed (" + Modules() + module + " is missing)";
    }
  }
  return "";
}

S3rver::S3rver(const std::string& address, const std::vector<std::string>& buckets) : address_(address) {
  if (error_ = ObjectStoresMissing(); !error_.empty()) return;
  // s3rver seals its continuation tokens with a cipher that OpenSSL 3 keeps
  // among its legacy ones: without them every listing past its first page
  // answers 500.
  // It also lists levels that hold only deeper levels once its walk is
  // mended (s3rver_listing.js).
  std::vector<std::string> args = {"--openssl-legacy-provider", "-r", SourceDir() + "/tests/support/s3rver_listing.js",
                                   Modules() + "s3rver/bin/s3rver.js", "-d", dir_ / "data",
                                   "-a", address, "-p", "0", "--no-vhost-buckets", "-s"};
  for (const std::string& bucket : buckets) {
    args.push_back("--configure-bucket");
    args.push_back(bucket);
  }
  // dir_ is declared before server_, so the child is killed before its directory object goes.
  server_ = std::make_unique<StartedProgram>("/usr/bin/node", args, std::vector<std::string>{}, dir_.path());
  // Gives 0 when the child ends early or does not listen within about 30 s (600 looks, 50 ms
  // apart).
  port_ = ListeningPort(server_->Pid(), address);
  if (port_ == 0) error_ = "s3rver did not listen at " + address;
}

std::string S3rver::Endpoint() const { return "http://" + address_ + ":" + std::to_string(port_); }

Azurite::Azurite(const std::string& address, const std::string& account, const std::string& key,
                 const std::vector<std::string>& containers)
    : address_(address), account_(account), key_(key) {
  if (error_ = ObjectStoresMissing(); !error_.empty()) return;
  server_ = std::make_unique<StartedProgram>(
      "/usr/bin/node",
      std::vector<std::string>{Modules() + "azurite/dist/src/blob/main.js", "--blobHost", address, "--blobPort",
                               "0", "--disableTelemetry", "--silent", "--skipApiVersionCheck",
                               "--inMemoryPersistence"},
      std::vector<std::string>{"AZURITE_ACCOUNTS=" + account + ":" + key}, dir_.path());
  port_ = ListeningPort(server_->Pid(), address);
  if (port_ == 0) {
    error_ = "azurite did not listen at " + address;
    return;
  }
  for (const std::string& name : containers) {
    // Stops at the first failure, so containers later in the list are not made.
    if (error_ = CreateContainer(name); !error_.empty()) return;
  }
}

std::string Azurite::Endpoint() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/" + account_;
}

std::string Azurite::EndpointPattern() const {
  return "http://" + address_ + ":" + std::to_string(port_) + "/{account}";
}

// A container made with a Shared Key request, as the service's own clients
// make one.
std::string Azurite::CreateContainer(const std::string& name) const {
  char date[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The blank lines are standard headers that the request leaves empty. The account stands twice
  // in the resource: once as its owner, once because the emulator's URL path begins with it. The
  // date and version here must match the headers sent below, or the signature differs.
  const std::string to_sign = "PUT\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:" + std::string(date) +
                              "\nx-ms-version:2021-12-02\n/" + account_ + "/" + account_ + "/" + name +
                              "\nrestype:container";
  // The MAC is keyed with the decoded bytes, not the base64 text.
  const std::string secret = Unbase64(key_);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &mac_len);
  httplib::Client client(address_, port_);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  httplib::Headers headers = {{"x-ms-date", date},
                              {"x-ms-version", "2021-12-02"},
                              {"Authorization", "SharedKey " + account_ + ":" + Base64(mac, mac_len)}};
  httplib::Result r = client.Put("/" + account_ + "/" + name + "?restype=container", headers, "", "");
  if (!r) return "azurite: creating container " + name + " failed: " + httplib::to_string(r.error());
  // Only 201 (Created) passes; a name that exists already is an error too.
  if (r->status != 201) return "azurite: creating container " + name + ": " + std::to_string(r->status) + " " + r->body;
  return "";
}

}  // namespace traskel::tests::support
