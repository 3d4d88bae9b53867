// What a server package file is, read from the file itself on this machine:
// a Debian package, a Red Hat package or a gzip-compressed server tarball.
#pragma once

#include <string>
#include <utility>

#include "base/fs/fs.h"
#include "fleet/pkg/types.h"

namespace traskel::fleet::pkg {

// The name, version and format of the package file at `path`. Nothing is
// unpacked.
base::core::Result<Metadata> Inspect(base::fs::Fs& fs, const std::string& path);

// The server name (from the product name to the end) and the version of a
// tarball's top-level directory name or of a preinstalled directory's path.
base::core::Result<std::pair<std::string, std::string>> TarVersion(std::string_view text);

// The readers Inspect tries, in its order.
base::core::Result<Metadata> inspectRpmFile(base::fs::Fs& fs, const std::string& path);
base::core::Result<Metadata> inspectDebFile(base::fs::Fs& fs, const std::string& path);
base::core::Result<Metadata> inspectTarFile(base::fs::Fs& fs, const std::string& path);

}  // namespace traskel::fleet::pkg
