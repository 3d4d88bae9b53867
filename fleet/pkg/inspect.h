// What a server package file is, read from the file itself on this machine:
// a Debian package, a Red Hat package or a gzip-compressed server tarball.
#pragma once

#include <string>
#include <utility>

#include "base/fs/fs.h"
#include "fleet/pkg/types.h"

namespace traskel::system::pkg {

// The name, version and format of the package file at `path`. Nothing is
// unpacked.
util::Result<Metadata> Inspect(util::fs::Fs& fs, const std::string& path);

// The server name (from the product name to the end) and the version of a
// tarball's top-level directory name or of a preinstalled directory's path.
util::Result<std::pair<std::string, std::string>> TarVersion(std::string_view text);

// The readers Inspect tries, in its order.
util::Result<Metadata> inspectRpmFile(util::fs::Fs& fs, const std::string& path);
util::Result<Metadata> inspectDebFile(util::fs::Fs& fs, const std::string& path);
util::Result<Metadata> inspectTarFile(util::fs::Fs& fs, const std::string& path);

}  // namespace traskel::system::pkg
