#include "base/fs/versioned_file.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>

#include "base/fs/file_helpers.h"

namespace traskel::base::fs {
namespace {

struct Header {
  int64_t version = 0;
  void HclFields(encoding::hcl::Fields& f) { f("version", version); }
};

// A record field by field, "&{key:value ...}", for programming-error texts.
std::string Describe(const Version& record) {
  auto doc = encoding::hcl::Encode(const_cast<Version&>(record));
  if (!doc.ok()) return "&{?}";
  std::string out = "&{";
  for (size_t i = 0; i < doc->size(); ++i) {
    const encoding::hcl::Item& item = (*doc)[i];
    if (i > 0) out += ' ';
    out += item.keys[0] + ":";
    const encoding::hcl::Value& v = item.value;
    out += v.IsString() || v.IsNumber() ? v.Text() : v.IsBool() ? (v.AsBool() ? "true" : "false") : "{...}";
  }
  return out + "}";
}

// A writer's temporary file is named after its target and its process,
// NAME.PID.DIGITS, so that one a killed writer left (between its create and
// its rename) is known for its own: the next write of the same file removes
// those whose process is gone. A process of another user that lives answers
// EPERM, and its file stays.
std::string TemporaryPrefix(const std::string& base) { return base + "." + std::to_string(::getpid()) + "."; }

}  // namespace

void RemoveTemporariesOfGoneWriters(traskel::base::fs::Fs& fs, const std::string& dir, const std::string& base) {
  if (!fs.IsOs()) return;
  auto entries = fs.ReadDir(dir);
  if (!entries.ok()) return;
  const std::string prefix = base.empty() ? "" : base + ".";
  auto digits = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
  for (const traskel::base::fs::FileInfo& entry : *entries) {
    if (!entry.name.starts_with(prefix) || !entry.IsRegular()) continue;
    std::string_view rest = std::string_view(entry.name).substr(prefix.size());
    if (base.empty()) {
      // NAME.PID.DIGITS, for any NAME.
      const size_t last = rest.rfind('.');
      const size_t pid_dot = last == rest.npos || last == 0 ? rest.npos : rest.rfind('.', last - 1);
      if (pid_dot == rest.npos) continue;
      rest = rest.substr(pid_dot + 1);
    }
    const size_t dot = rest.find('.');
    if (dot == rest.npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) continue;
    const std::string pid_text(rest.substr(0, dot));
    if (pid_text.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == -1 && errno == ESRCH) fs.Remove(dir + "/" + entry.name).Ignore();
  }
}

VersionedFile DefineVersionedFile(std::vector<VersionFactory> versions) {
  if (versions.empty()) throw std::logic_error("a versioned file needs at least one version");
  for (size_t i = 0; i < versions.size(); ++i) {
    VersionPtr record = versions[i]();
    if (!record || record->GetVersion() != static_cast<int>(i + 1)) {
      throw std::logic_error(fmt::format("Expected {} to have version {}",
                                         record ? Describe(*record) : "<nil>", i + 1));
    }
  }
  return VersionedFile(std::move(versions));
}

core::Result<VersionPtr> VersionedFile::LoadFromDisk(traskel::base::fs::Fs& fs, const std::string& path) const {
  auto data = traskel::base::fs::ReadFileAtMost(fs, path, kMaxRecordFileBytes);
  if (!data.ok()) return core::Wrapf(data.error(), "could not read file {}", path);
  return Unmarshal(*data);
}

core::Result<VersionPtr> VersionedFile::Unmarshal(std::string_view b) const {
  auto doc = encoding::hcl::Parse(b);
  if (!doc.ok()) return core::Wrap(doc.error(), "invalid HCL");
  Header header;
  if (core::Error err = encoding::hcl::Decode(*doc, header)) return core::Wrap(err, "invalid HCL");
  int64_t version = header.version;
  if (version < 1) version = 1;
  if (version > LatestVersion()) version = LatestVersion();
  VersionPtr record = versions_[static_cast<size_t>(version - 1)]();
  if (core::Error err = encoding::hcl::Decode(*doc, *record)) return err;
  return Migrate(std::move(record));
}

core::Result<VersionPtr> VersionedFile::Migrate(VersionPtr record) const {
  for (int next = record->GetVersion() + 1; next <= LatestVersion(); ++next) {
    VersionPtr newer = versions_[static_cast<size_t>(next - 1)]();
    if (core::Error err = newer->MigrateFrom(*record)) return err;
    record = std::move(newer);
  }
  return record;
}

core::Result<std::string> VersionedFile::Marshal(const Version& version) const {
  const Version* latest = &version;
  VersionPtr migrated;
  if (version.GetVersion() < LatestVersion()) {
    // Migrate a copy: the caller's record stays as it is.
    VersionPtr previous;
    const Version* current = &version;
    for (int next = std::max(version.GetVersion(), 0) + 1; next <= LatestVersion(); ++next) {
      VersionPtr newer = versions_[static_cast<size_t>(next - 1)]();
      if (core::Error err = newer->MigrateFrom(*current)) return err;
      previous = std::move(newer);
      current = previous.get();
    }
    migrated = std::move(previous);
    latest = migrated.get();
  }
  auto body = encoding::hcl::Marshal(const_cast<Version&>(*latest));
  if (!body.ok()) return core::Wrap(body.error(), "Failed to marshal object to bytes");
  return fmt::format("version = {}\n\n{}", latest->GetVersion(), *body);
}

core::Error VersionedFile::SaveToDisk(traskel::base::fs::Fs& fs, const std::string& path, const UserInfo* user,
                                      const Version& version) const {
  auto data = Marshal(version);
  if (!data.ok()) return data.error();
  // A file that already holds these bytes, with the mode and owner a save
  // gives, is left as it is (most runs save a cache that did not change):
  // that spares the two flushes of an atomic write.
  if (user != nullptr) {
    const bool handed = fs.IsOs() && user->UID != GetCurrentUserInfo().UID;
    const auto uid = static_cast<uint32_t>(handed ? user->UID : ::geteuid());
    const auto gid = static_cast<uint32_t>(handed ? user->GID : ::getegid());
    auto st = fs.Stat(path);
    if (st.ok() && st->IsRegular() && st->Perm() == 0640 && st->size == data->size() && st->uid == uid &&
        st->gid == gid) {
      if (auto held = traskel::base::fs::ReadFile(fs, path); held.ok() && *held == *data) return {};
    }
  }
  bool replaced = false;
  core::Error err = AtomicWrite(fs, path, *data, 0640, &replaced);
  if (!replaced) return err;
  core::Error owner_err = Chown(fs, path, user);
  return err ? err : owner_err;
}

core::Error AtomicWrite(traskel::base::fs::Fs& fs, const std::string& path, std::string_view data,
                        traskel::base::fs::Mode perm, bool* replaced) {
  if (replaced) *replaced = false;
  // Only a file is replaced: a device, a pipe or a directory named as the
  // target (--cache-file /dev/null, say) stays what it is.
  if (auto st = fs.Stat(path); st.ok() && !st->IsRegular()) {
    return core::Errorf("{} is not a regular file; it is not replaced", path);
  }
  const std::string dir = traskel::base::fs::Dir(path);
  RemoveTemporariesOfGoneWriters(fs, dir, traskel::base::fs::Base(path));
  auto tmp = traskel::base::fs::TempFile(fs, dir, TemporaryPrefix(fs::Base(path)) + "*");
  if (!tmp.ok()) return tmp.error();
  traskel::base::fs::File& file = **tmp;
  const std::string tmp_name = file.Name();
  bool renamed = false;
  // On every way out the temporary file is closed and, unless it became the
  // target, removed.
  struct Cleanup {
    traskel::base::fs::Fs& fs;
    traskel::base::fs::File& file;
    const std::string& name;
    const bool& renamed;
    ~Cleanup() {
      file.Close().Ignore();
      if (!renamed) fs.Remove(name).Ignore();
    }
  } cleanup{fs, file, tmp_name, renamed};

  if (core::Error err = fs.Chmod(tmp_name, perm)) return err;
  if (core::Error err = file.Write(data)) return err;
  // Without the flush a crash after the rename could leave an empty or
  // partial file under the target's name.
  if (core::Error err = file.Sync()) return err;
  if (core::Error err = file.Close()) return err;
  if (core::Error err = fs.Rename(tmp_name, path)) return err;
  renamed = true;
  if (replaced) *replaced = true;
  // Makes the rename itself durable.
  return fs.SyncDir(dir);
}

}  // namespace traskel::base::fs
