#include "model/outputv1/hosts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "model/outputv1/render.h"

namespace traskel::outputv1 {

namespace {

const char* YesNo(bool value) { return value ? "Yes" : "No"; }

std::string Address(const std::optional<Credentials>& c) {
  return c ? c->GetSSHConnectionString() : "";
}

std::string IdentityFile(const std::optional<Credentials>& c) {
  return c ? c->IdentityFile : "";
}

}  // namespace

std::string Credentials::GetSSHConnectionString() const {
  std::string out;
  if (!Username.empty()) out += Username + "@";
  out += Host;
  if (Port != 0) out += ":" + std::to_string(Port);
  return out;
}

util::Json ToJson(const Credentials& c) {
  util::Json j = util::Json::object();
  if (c.Port != 0) j["port"] = c.Port;
  if (!c.Username.empty()) j["username"] = c.Username;
  if (!c.Host.empty()) j["host"] = c.Host;
  if (!c.IdentityFile.empty()) j["identityFile"] = c.IdentityFile;
  return j;
}

util::Json ToJson(const Host& h) {
  util::Json j{{"host", h.Hostname}, {"localhost", h.Localhost}};
  if (h.Credentials) j["ssh"] = ToJson(*h.Credentials);
  return j;
}

util::Json ToJson(const ListHosts& r) {
  util::Json hosts = util::Json::array();
  for (const Host& h : r.Hosts) hosts.push_back(ToJson(h));
  return util::Json{{"hosts", std::move(hosts)}};
}

util::Result<std::string> ListHosts::Format(output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this]() -> util::Result<std::string> {
    if (Quiet) {
      std::string names;
      for (const Host& h : Hosts) names += h.Hostname + "\n";
      return names;
    }
    if (Hosts.empty()) return std::string("No hosts registered\n");
    output::TableFormatter table = output::NewTableFormatter();
    table.SetHeader({"Host", "Local Host", "SSH address", "Identity File"});
    for (const Host& h : Hosts) {
      table.Append({h.Hostname, YesNo(h.Localhost), Address(h.Credentials),
                    IdentityFile(h.Credentials)});
    }
    return table.Format(output::TextFormat);
  });
}

util::Json ToJson(const DescribeHost& r) {
  util::Json j{{"host", r.Hostname}, {"localhost", r.Localhost}};
  if (r.Credentials) j["ssh"] = ToJson(*r.Credentials);
  if (!r.DravikctlPath.empty()) j["dravikctlPath"] = r.DravikctlPath;
  if (!r.DravikctlConfigPath.empty()) j["dravikctlConfigPath"] = r.DravikctlConfigPath;
  if (!r.TarInstallDir.empty()) j["tarInstallDir"] = r.TarInstallDir;
  if (!r.TarInstallState.empty()) j["tarInstallState"] = r.TarInstallState;
  return j;
}

util::Result<std::string> DescribeHost::Format(output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this] {
    return output::NewTableFormatter()
        .Append({"Host", Hostname})
        .Append({"Local Host", YesNo(Localhost)})
        .Append({"SSH Address", Address(Credentials)})
        .Append({"Identity File", IdentityFile(Credentials)})
        .Append({"Dravikctl Path", DravikctlPath})
        .Append({"Dravikctl Config Path", DravikctlConfigPath})
        .Append({"Tar Install Directory", TarInstallDir})
        .Append({"Tar Install State", TarInstallState})
        .Format(output::TextFormat);
  });
}

util::Json ToJson(const Package& p) {
  return util::Json{
      {"host", p.Host}, {"package", p.Package}, {"version", p.Version}, {"active", p.Active}};
}

util::Json ToJson(const ListVersions& r) {
  util::Json list = util::Json::array();
  for (const Package& p : r.Packages) list.push_back(ToJson(p));
  return util::Json{{"versions", std::move(list)}};
}

util::Result<std::string> ListVersions::Format(output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this]() -> util::Result<std::string> {
    if (Packages.empty()) return std::string("No versions found\n");
    output::TableFormatter table = output::NewTableFormatter();
    table.SetHeader({"Host", "Package", "Version", "Active"});
    for (const Package& p : Packages) table.Append({p.Host, p.Package, p.Version, YesNo(p.Active)});
    return table.Format(output::TextFormat);
  });
}

util::Json ToJson(const Collect& r) {
  util::Json j = util::Json::object();
  if (!r.Path.empty()) j["path"] = r.Path;
  return j;
}

util::Result<std::string> Collect::Format(output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this]() -> util::Result<std::string> {
    return fmt::format("Report written to {}\n", Path);
  });
}

util::Json ToJson(const CheckHighAvailability& r) {
  return util::Json{{"status", r.Status}, {"detailedInfo", r.DetailedInfo}};
}

util::Result<std::string> CheckHighAvailability::Format(output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this] {
    return output::NewTableFormatter()
        .SetHeader({"Status", "Detailed info"})
        .Append({Status, DetailedInfo})
        .Format(output::TextFormat);
  });
}

}  // namespace traskel::outputv1
