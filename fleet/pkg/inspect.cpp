/*
 * Identifies a package file by handing its path to an rpm reader, a Debian reader and a tarball
 * reader in turn, and returns the first metadata that one of them yields. The rpm reader parses
 * the binary headers itself; the other two load libarchive first and pull the file through
 * ReadCallback. Each reader opens and closes the file on its own, so none depends on where another
 * stopped. A reader's error normally just means "not this format" and is dropped, but one of type
 * PastItsBound is kept and becomes the reason in the final message.
 */
#include "fleet/pkg/inspect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include "base/fs/libarchive.h"

#include <array>
#include <cstdint>
#include <memory>

#include "base/core/error.h"
#include "base/core/stream.h"
#include "base/proc/run_output.h"

namespace traskel::fleet::pkg {

namespace {

// A file of a package format that passes a bound of its reader: it is that
// format, and the bound is why it is not identified.
class PastItsBound final : public base::core::ErrorInfo {
 public:
  explicit PastItsBound(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// Compiled once, on the first call. The hyphen after "server" is required and the last group needs
// at least one character, so "quarneldb-server-x" matches and "quarneldb-server7.3.10" does not.
const RE2& TarNameFormat() {
  static const RE2 re("(dravik|quarneldb)-server-(.+)");
  return re;
}

base::core::Result<base::fs::FilePtr> Open(base::fs::Fs& fs, const std::string& path) {
  return fs.OpenFile(path, O_RDONLY, 0);
}

// Reads exactly `n` bytes; false at the end of the file or on a read error.
bool ReadFull(base::fs::File& file, char* buf, size_t n) {
  // A read may return fewer bytes than asked for, so the loop continues until `n` are there. With
  // `n` of zero it succeeds without touching the file, which an empty store and a padding of zero
  // rely on.
  size_t got = 0;
  while (got < n) {
    auto r = file.Read(buf + got, n - got);
    if (!r.ok() || *r == 0) return false;
    got += *r;
  }
  return true;
}

// Each byte is widened to uint32_t before the shift; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// One header structure of an rpm file: its index and its data store.
struct RpmHeader {
  std::vector<std::array<uint32_t, 4>> index;  // tag, type, offset, count
  std::string store;

  // The string value of `tag`, if the header has one.
  std::optional<std::string> String(uint32_t tag) const {
    constexpr uint32_t kStringType = 6;
    for (const auto& e : index) {
      // An entry whose offset lies outside the store is passed over like one of another tag or
      // type, so the search below starts inside the store.
      if (e[0] != tag || e[1] != kStringType || e[2] >= store.size()) continue;
      size_t end = store.find('\0', e[2]);
      // The string must end with a NUL within the store; an unterminated one counts as missing
      // rather than running to the store's end.
      if (end == std::string::npos) return std::nullopt;
      return store.substr(e[2], end - e[2]);
    }
    return std::nullopt;
  }
};

// Reads one header from the current position: a 16-byte intro, 16 bytes for each index entry, then
// the store. On success the file stands right after the store, which is where inspectRpmFile goes
// on reading.
base::core::Result<RpmHeader> ReadRpmHeader(base::fs::File& file) {
  // Limits far above any real package, so that a damaged file cannot make
  // the reader allocate without bound.
  constexpr uint32_t kMaxEntries = 1 << 16;
  constexpr uint32_t kMaxStore = 64 << 20;
  unsigned char intro[16];
  if (!ReadFull(file, reinterpret_cast<char*>(intro), sizeof intro)) {
    return base::core::MakeError("short rpm header");
  }
  if (intro[0] != 0x8e || intro[1] != 0xad || intro[2] != 0xe8 || intro[3] != 0x01) {
    return base::core::MakeError("bad rpm header magic");
  }
  uint32_t entries = BigEndian32(intro + 8);
  uint32_t size = BigEndian32(intro + 12);
  // Both counts come from the file, so they are checked before either buffer below is sized from
  // them. The limits themselves are allowed: 65536 entries make an index of 1 MiB.
  if (entries > kMaxEntries || size > kMaxStore) {
    return base::core::Make<PastItsBound>(
        fmt::format("a header of the Red Hat package holds more than {} entries or {}, more than a package holds",
                    kMaxEntries, base::core::BoundText(kMaxStore)));
  }
  RpmHeader header;
  std::string raw(size_t(entries) * 16, '\0');
  if (!ReadFull(file, raw.data(), raw.size())) return base::core::MakeError("short rpm header index");
  for (uint32_t i = 0; i < entries; ++i) {
    auto* p = reinterpret_cast<const unsigned char*>(raw.data()) + size_t(i) * 16;
    header.index.push_back({BigEndian32(p), BigEndian32(p + 4), BigEndian32(p + 8),
                            BigEndian32(p + 12)});
  }
  header.store.resize(size);
  if (!ReadFull(file, header.store.data(), size)) return base::core::MakeError("short rpm header store");
  return header;
}

// libarchive over a file of the file-system seam.
struct ArchiveSource {
  // Borrowed, not owned: the file must stay open for as long as the reader that uses this source.
  base::fs::File* file;
  std::array<char, 64 * 1024> buf;
};

// Follows libarchive's read contract: a positive count gives the bytes at `*out`, zero is the end
// of the file and -1 an error. The block lives in the source's own buffer and is overwritten by
// the next call.
la_ssize_t ReadCallback(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<ArchiveSource*>(data);
  auto n = src->file->Read(src->buf.data(), src->buf.size());
  if (!n.ok()) {
    // The message goes in as an argument of "%s", so a percent sign in it, say from a file name,
    // is not taken as a format directive.
    base::fs::Archive().set_error(a, EIO, "%s", n.error().Message().c_str());
    return -1;
  }
  *out = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// The deleter frees the reader on every return path, so the functions below can leave early
// without cleaning up.
ArchivePtr NewReader() { return ArchivePtr(base::fs::Archive().read_new(), base::fs::Archive().read_free); }

base::core::Error ArchiveError(struct archive* a) {
  // libarchive returns null when it has recorded no error text, hence the fallback.
  const char* text = base::fs::Archive().error_string(a);
  return base::core::MakeError(text ? text : "archive read error");
}

// The value of a field of a Debian control file.
std::optional<std::string> ControlField(std::string_view control, std::string_view name) {
  size_t start = 0;
  while (start < control.size()) {
    size_t end = control.find('\n', start);
    // The last line may lack its newline; it then ends with the text.
    if (end == std::string_view::npos) end = control.size();
    std::string_view line = control.substr(start, end - start);
    // The name must start the line and be followed directly by a colon. "Package" therefore does
    // not match a "Package-Type:" line, nor an indented continuation line. The comparison minds
    // case, and the first match wins.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      return base::proc::TrimSpace(line.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The upstream part of a Debian version: without "epoch:" and "-revision".
std::string UpstreamVersion(std::string version) {
  // The first colon ends the epoch and the last hyphen starts the revision: "1:7.3.10-2" becomes
  // "7.3.10-2" and then "7.3.10". Taking the last hyphen keeps earlier ones, so "7.3.10-abc-2"
  // gives "7.3.10-abc".
  if (size_t colon = version.find(':'); colon != std::string::npos) version.erase(0, colon + 1);
  if (size_t dash = version.rfind('-'); dash != std::string::npos) version.erase(dash);
  return version;
}

// Bounds far above any real package (its control archive and control file
// hold a few KiB), so that a hostile file cannot make the reader take
// memory without bound.
constexpr size_t kMaxControlArchive = size_t{64} << 20;
// Needs a limit of its own because the archive's limit counts stored bytes: a small compressed
// archive can unpack to a far larger control file.
constexpr size_t kMaxControlFile = size_t{1} << 20;

// Unpacks the control file from an archive held in memory, detecting its compression from the
// content. The reader works on the caller's bytes without copying them, so `control_tar` must
// outlive it.
base::core::Result<std::string> ReadControlFile(const std::string& control_tar) {
  ArchivePtr a = NewReader();
  base::fs::Archive().read_support_filter_all(a.get());
  base::fs::Archive().read_support_format_tar(a.get());
  if (base::fs::Archive().read_open_memory(a.get(), control_tar.data(), control_tar.size()) != ARCHIVE_OK) {
    return ArchiveError(a.get());
  }
  struct archive_entry* entry;
  while (true) {
    int r = base::fs::Archive().read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::core::MakeError("no control file in the control archive");
    if (r != ARCHIVE_OK) return ArchiveError(a.get());
    std::string_view name = base::fs::Archive().entry_pathname(entry);
    // The member is accepted with or without the leading "./", since tar records the name as it
    // was given.
    if (name == "control" || name == "./control") break;
  }
  std::string control;
  std::array<char, 8192> buf;
  la_ssize_t n;
  while ((n = base::fs::Archive().read_data(a.get(), buf.data(), buf.size())) > 0) {
    // Checked before the block is appended, so `control` never grows past the limit; a file of
    // exactly 1 MiB still passes.
    if (control.size() + static_cast<size_t>(n) > kMaxControlFile) {
      return base::core::Make<PastItsBound>(fmt::format("the control file of the Debian package holds more than {}",
                                                        base::core::BoundText(kMaxControlFile)));
    }
    control.append(buf.data(), n);
  }
  // The loop ends on zero at the end of the entry and on a negative value for a failed read;
  // without this check a truncated file would pass as complete.
  if (n < 0) return ArchiveError(a.get());
  return control;
}

}  // namespace

base::core::Result<std::pair<std::string, std::string>> TarVersion(std::string_view text) {
  re2::StringPiece whole, version;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[3];
  // Unanchored, so a leading path is skipped: "/opt/pkgs/dravik-server-7.1.8" gives
  // "dravik-server-7.1.8" as group 0 and "7.1.8" as group 2.
  if (!TarNameFormat().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) {
    return base::core::Errorf("{} is not a valid quarneldb-server or dravik-server package name", text);
  }
  whole = groups[0];
  version = groups[2];
  // The groups only point into `text`, so both are copied before returning.
  std::string name(whole.data(), whole.size());
  std::string ver(version.data(), version.size());
  return std::make_pair(std::move(name), std::move(ver));
}

// Walks the file strictly forward: the lead, the signature header, its padding, then the main
// header, which holds the name and version. The payload behind it is not read.
base::core::Result<Metadata> inspectRpmFile(base::fs::Fs& fs, const std::string& path) {
  auto file = Open(fs, path);
  if (!file.ok()) return file.error();
  constexpr size_t kLeadSize = 96;
  std::array<unsigned char, kLeadSize> lead;
  if (!ReadFull(**file, reinterpret_cast<char*>(lead.data()), lead.size()) || lead[0] != 0xed ||
      lead[1] != 0xab || lead[2] != 0xee || lead[3] != 0xdb) {
    (*file)->Close().Ignore();
    return base::core::MakeError("not an rpm package");
  }
  auto signature = ReadRpmHeader(**file);
  if (!signature.ok()) {
    (*file)->Close().Ignore();
    return signature.error();
  }
  // The signature's store is padded to a multiple of eight bytes.
  size_t pad = (8 - signature->store.size() % 8) % 8;
  // The outer remainder turns 8 into 0 for a store that is already aligned: 13 bytes need 3 more,
  // 16 need none. The padding is thus at most 7 bytes and fits here.
  char skip[8];
  // This error stands if the padding cannot be read in full. The file is closed before `header` is
  // checked, so success and failure share the one close.
  base::core::Result<RpmHeader> header = base::core::MakeError("short rpm file");
  if (ReadFull(**file, skip, pad)) header = ReadRpmHeader(**file);
  (*file)->Close().Ignore();
  if (!header.ok()) return header.error();
  constexpr uint32_t kNameTag = 1000, kVersionTag = 1001;
  auto name = header->String(kNameTag);
  // Epoch and release are not part of this value, so nothing is cut off as it is for Debian.
  auto version = header->String(kVersionTag);
  if (!name || !version) return base::core::MakeError("rpm header without name or version");
  return Metadata{*name, *version, RPM};
}

// Walks the outer ar archive to the control archive, copies that into memory and lets
// ReadControlFile open it as an archive of its own.
base::core::Result<Metadata> inspectDebFile(base::fs::Fs& fs, const std::string& path) {
  if (const auto& lib = base::fs::LoadArchive(); !lib.ok()) return lib.error();
  auto file = Open(fs, path);
  if (!file.ok()) return file.error();
  // Closes the file on every return path but does not delete it; `file` still owns the object.
  // Locals are destroyed in reverse order, so the reader declared below goes first, then its
  // source, and only then is the file closed.
  auto close = std::unique_ptr<base::fs::File, void (*)(base::fs::File*)>(
      file->get(), [](base::fs::File* f) { f->Close().Ignore(); });
  ArchiveSource src{file->get(), {}};
  ArchivePtr a = NewReader();
  base::fs::Archive().read_support_format_ar(a.get());
  if (base::fs::Archive().read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get());
  }
  struct archive_entry* entry;
  std::string control_tar;
  // A control archive counts only after a "debian-binary" member has been seen. An ar file without
  // that marker runs to its end and is refused.
  bool debian_binary = false;
  while (true) {
    int r = base::fs::Archive().read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::core::MakeError("no control archive in the Debian package");
    if (r != ARCHIVE_OK) return ArchiveError(a.get());
    std::string_view name = base::fs::Archive().entry_pathname(entry);
    if (name == "debian-binary") {
      debian_binary = true;
      continue;
    }
    // A prefix match, since the suffix depends on the compression, as in "control.tar.gz" or
    // "control.tar.xz".
    if (name.rfind("control.tar", 0) == 0 && debian_binary) {
      std::array<char, 64 * 1024> buf;
      la_ssize_t n;
      while ((n = base::fs::Archive().read_data(a.get(), buf.data(), buf.size())) > 0) {
        if (control_tar.size() + static_cast<size_t>(n) > kMaxControlArchive) {
          return base::core::Make<PastItsBound>(
              fmt::format("the control archive of the Debian package holds more than {}",
                          base::core::BoundText(kMaxControlArchive)));
        }
        control_tar.append(buf.data(), n);
      }
      if (n < 0) return ArchiveError(a.get());
      // Leaves the outer loop with the archive complete, so the members behind it are not read.
      break;
    }
  }
  auto control = ReadControlFile(control_tar);
  if (!control.ok()) return control.error();
  auto package = ControlField(*control, "Package");
  auto version = ControlField(*control, "Version");
  if (!package || !version) return base::core::MakeError("control file without Package or Version");
  return Metadata{*package, UpstreamVersion(*version), Dpkg};
}

base::core::Result<Metadata> inspectTarFile(base::fs::Fs& fs, const std::string& path) {
  if (const auto& lib = base::fs::LoadArchive(); !lib.ok()) return lib.error();
  auto file = Open(fs, path);
  if (!file.ok()) return base::core::Wrapf(file.error(), "could not open {}", path);
  auto close = std::unique_ptr<base::fs::File, void (*)(base::fs::File*)>(
      file->get(), [](base::fs::File* f) { f->Close().Ignore(); });
  ArchiveSource src{file->get(), {}};
  ArchivePtr a = NewReader();
  // Enabling only gzip does not by itself refuse a plain tar, which libarchive reads without a
  // filter; the filter check in the loop does that.
  base::fs::Archive().read_support_filter_gzip(a.get());
  base::fs::Archive().read_support_format_tar(a.get());
  if (base::fs::Archive().read_open(a.get(), &src, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get());
  }
  std::string top;
  struct archive_entry* entry;
  while (true) {
    int r = base::fs::Archive().read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::core::MakeError("could not determine root directory of archive");
    if (r != ARCHIVE_OK) return ArchiveError(a.get());
    // Only a gzip stream is a server tarball.
    if (base::fs::Archive().filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return base::core::MakeError("not a gzip-compressed archive");
    }
    std::string_view name = base::fs::Archive().entry_pathname(entry);
    // The first directory with exactly one slash decides: "quarneldb-server-7.3.10/" qualifies, a
    // nested "a/b/" does not. "./" qualifies too and becomes ".", which TarVersion then refuses.
    if (base::fs::Archive().entry_filetype(entry) == AE_IFDIR && std::count(name.begin(), name.end(), '/') == 1) {
      if (!name.empty() && name.back() == '/') name.remove_suffix(1);
      top = std::string(name);
      break;
    }
  }
  auto version = TarVersion(top);
  if (!version.ok()) return version.error();
  return Metadata{top, version->second, Tar};
}

// Opens the file once just to tell a wrong path from an unknown format, then closes it before the
// readers open it again.
base::core::Result<Metadata> Inspect(base::fs::Fs& fs, const std::string& path) {
  auto file = Open(fs, path);
  if (!file.ok()) {
    return base::core::Errorf("unable to open file {}, the path might be incorrect", path);
  }
  (*file)->Close().Ignore();
  // The readers' errors say only that the file is not of their format,
  // except one that reached a bound of its reader: that one is the reason.
  base::core::Error bound;
  for (auto reader : {inspectRpmFile, inspectDebFile, inspectTarFile}) {
    auto meta = reader(fs, path);
    if (meta.ok()) return meta;
    // Only the first such error is kept, and a later reader that succeeds still wins over it.
    if (!bound && meta.error().As<PastItsBound>() != nullptr) bound = meta.error();
  }
  constexpr const char* kUnidentified =
      "could not identify {} as a quarneldb-server or dravik-server Debian, Red Hat, or tar package";
  if (bound) return base::core::Wrapf(bound, kUnidentified, path);
  return base::core::Errorf(kUnidentified, path);
}

}  // namespace traskel::fleet::pkg
