/*
 * Turns host, package, report and pre-check results into output text. Each result type pairs a
 * ToJson overload with a Format method; Format builds the JSON first and passes it to JSONOrText
 * with a lambda that makes the text, so both forms come from the same fields. Lists reuse the
 * smaller overloads: ListHosts converts each Host, which in turn converts its Credentials. Unset
 * optional members are dropped from JSON, while tables keep the row or column and leave the cell
 * blank. Nothing is sorted here, so entries come out in the order the caller stored them.
 */
#include "model/outputv1/hosts.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "model/outputv1/render.h"

namespace traskel::model::outputv1 {

namespace {

const char* YesNo(bool value) { return value ? "Yes" : "No"; }

// Absent credentials give an empty string, so a local host still fills its cell and the later
// columns stay in line.
std::string Address(const std::optional<Credentials>& c) {
  return c ? c->GetSSHConnectionString() : "";
}

std::string IdentityFile(const std::optional<Credentials>& c) {
  return c ? c->IdentityFile : "";
}

}  // namespace

// Joins only the parts that are set: ops, db1 and 22 give "ops@db1:22", while an empty user with
// port 0 gives just "db1".
std::string Credentials::GetSSHConnectionString() const {
  std::string out;
  if (!Username.empty()) out += Username + "@";
  out += Host;
  if (Port != 0) out += ":" + std::to_string(Port);
  return out;
}

// Starts from an explicit object because a default Json is null; credentials with nothing set then
// come out as {}.
base::core::Json ToJson(const Credentials& c) {
  base::core::Json j = base::core::Json::object();
  if (c.Port != 0) j["port"] = c.Port;
  if (!c.Username.empty()) j["username"] = c.Username;
  if (!c.Host.empty()) j["host"] = c.Host;
  if (!c.IdentityFile.empty()) j["identityFile"] = c.IdentityFile;
  return j;
}

base::core::Json ToJson(const Host& h) {
  base::core::Json j{{"host", h.Hostname}, {"localhost", h.Localhost}};
  // Only a missing optional drops the key; present but blank credentials still write "ssh" as {}.
  if (h.Credentials) j["ssh"] = ToJson(*h.Credentials);
  return j;
}

base::core::Json ToJson(const ListHosts& r) {
  base::core::Json hosts = base::core::Json::array();
  for (const Host& h : r.Hosts) hosts.push_back(ToJson(h));
  // The inner braces form a key and value pair, which makes this an object with one member and not
  // an array.
  return base::core::Json{{"hosts", std::move(hosts)}};
}

base::core::Result<std::string> ListHosts::Format(base::io::output::Format format) const {
  // The return type is spelled out because the branches return both a plain string and a Result,
  // which a lambda cannot deduce as one type.
  return JSONOrText(format, ToJson(*this), [this]() -> base::core::Result<std::string> {
    // Tested before the empty check, so a quiet list without hosts gives empty text and not the
    // sentence. JSON output does not look at Quiet.
    if (Quiet) {
      std::string names;
      for (const Host& h : Hosts) names += h.Hostname + "\n";
      return names;
    }
    if (Hosts.empty()) return std::string("No hosts registered\n");
    base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
    table.SetHeader({"Host", "Local Host", "SSH address", "Identity File"});
    for (const Host& h : Hosts) {
      table.Append({h.Hostname, YesNo(h.Localhost), Address(h.Credentials),
                    IdentityFile(h.Credentials)});
    }
    return table.Format(base::io::output::TextFormat);
  });
}

base::core::Json ToJson(const DescribeHost& r) {
  base::core::Json j{{"host", r.Hostname}, {"localhost", r.Localhost}};
  if (r.Credentials) j["ssh"] = ToJson(*r.Credentials);
  if (!r.DravikctlPath.empty()) j["dravikctlPath"] = r.DravikctlPath;
  if (!r.DravikctlConfigPath.empty()) j["dravikctlConfigPath"] = r.DravikctlConfigPath;
  if (!r.TarInstallDir.empty()) j["tarInstallDir"] = r.TarInstallDir;
  if (!r.TarInstallState.empty()) j["tarInstallState"] = r.TarInstallState;
  return j;
}

base::core::Result<std::string> DescribeHost::Format(base::io::output::Format format) const {
  // Text keeps all eight rows even where ToJson drops the member, so the table has the same shape
  // for every host.
  return JSONOrText(format, ToJson(*this), [this] {
    return base::io::output::NewTableFormatter()
        .Append({"Host", Hostname})
        .Append({"Local Host", YesNo(Localhost)})
        .Append({"SSH Address", Address(Credentials)})
        .Append({"Identity File", IdentityFile(Credentials)})
        .Append({"Dravikctl Path", DravikctlPath})
        .Append({"Dravikctl Config Path", DravikctlConfigPath})
        .Append({"Tar Install Directory", TarInstallDir})
        .Append({"Tar Install State", TarInstallState})
        .Format(base::io::output::TextFormat);
  });
}

base::core::Json ToJson(const Package& p) {
  // All four members are written whatever their value, so an inactive package shows "active":
  // false.
  return base::core::Json{{"host", p.Host}, {"package", p.Package}, {"version", p.Version}, {"active", p.Active}};
}

base::core::Json ToJson(const ListVersions& r) {
  base::core::Json list = base::core::Json::array();
  for (const Package& p : r.Packages) list.push_back(ToJson(p));
  return base::core::Json{{"versions", std::move(list)}};
}

base::core::Result<std::string> ListVersions::Format(base::io::output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this]() -> base::core::Result<std::string> {
    if (Packages.empty()) return std::string("No versions found\n");
    base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
    table.SetHeader({"Host", "Package", "Version", "Active"});
    for (const Package& p : Packages) table.Append({p.Host, p.Package, p.Version, YesNo(p.Active)});
    return table.Format(base::io::output::TextFormat);
  });
}

base::core::Json ToJson(const Collect& r) {
  // Without a path the result must still be an object: {} and not null.
  base::core::Json j = base::core::Json::object();
  if (!r.Path.empty()) j["path"] = r.Path;
  return j;
}

base::core::Result<std::string> Collect::Format(base::io::output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this]() -> base::core::Result<std::string> {
    return fmt::format("Report written to {}\n", Path);
  });
}

base::core::Json ToJson(const CheckHighAvailability& r) {
  return base::core::Json{{"status", r.Status}, {"detailedInfo", r.DetailedInfo}};
}

base::core::Result<std::string> CheckHighAvailability::Format(base::io::output::Format format) const {
  return JSONOrText(format, ToJson(*this), [this] {
    // Line feeds in DetailedInfo are passed on as they are; the table spreads them over several
    // lines of the same row.
    return base::io::output::NewTableFormatter()
        .SetHeader({"Status", "Detailed info"})
        .Append({Status, DetailedInfo})
        .Format(base::io::output::TextFormat);
  });
}

}  // namespace traskel::model::outputv1
