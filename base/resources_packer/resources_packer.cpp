/*
 * Looks up embedded files by path and fills in their placeholders. Both read functions go through
 * Box::Find, hand its error on unchanged, and return strings of their own, while Find returns a
 * view of the stored bytes. The box copies paths but not contents, so the data given to it must
 * outlive the box and every view taken from it.
 */
#include "base/resources_packer/resources_packer.h"

#include "base/fs/fs.h"

namespace traskel::base::resources_packer {

Box::Box(std::initializer_list<std::pair<std::string, std::string_view>> files) {
  // emplace does not overwrite, so if a path is listed twice the first content stays.
  for (const auto& [path, data] : files) files_.emplace(path, data);
}

core::Result<std::string_view> Box::Find(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return core::Wrap(fs::ErrNotExist, "open " + std::string(path));
  return it->second;
}

std::vector<std::string> Box::List() const {
  std::vector<std::string> out;
  for (const auto& [path, data] : files_) out.push_back(path);
  return out;
}

core::Result<std::string> ReadFile(std::string_view path, const Box& box) {
  auto data = box.Find(path);
  if (!data.ok()) return data.error();
  return std::string(*data);
}

core::Result<std::string> ReadAndReplace(std::string_view path, const Box& box,
                                         const std::map<std::string, std::string>& substitutes) {
  auto data = box.Find(path);
  if (!data.ok()) return data.error();
  return ReplacePlaceholders(*data, substitutes);
}

std::string ReplacePlaceholders(std::string_view text, const std::map<std::string, std::string>& substitutes) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    // The key is the text between the innermost "{{" and the next "}}", so
    // "{{{{A}}" keeps its extra braces and fills {{A}}.
    size_t inner = text.rfind("{{", close);
    // For "{{{PORT}}}" the first "}}" is at 7 and the innermost "{{" at 1, so the key is the four
    // characters from 3, "PORT". The brace at 0 is copied, the value follows, and the last brace
    // is left for the tail.
    std::string_view key = text.substr(inner + 2, close - inner - 2);
    auto it = substitutes.find(std::string(key));
    if (it == substitutes.end()) {
      // An unknown key is copied with its braces and everything since pos, so the text passes
      // through unchanged.
      out.append(text.substr(pos, close + 2 - pos));
    } else {
      out.append(text.substr(pos, inner - pos));
      out.append(it->second);
    }
    pos = close + 2;
  }
  // Copies what follows the last complete placeholder, which is the whole text if there was none
  // or the first "{{" is never closed.
  out.append(text.substr(pos));
  return out;
}

}  // namespace traskel::base::resources_packer
