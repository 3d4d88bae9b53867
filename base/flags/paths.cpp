/*
 * Checks path flags and compiles glob flags. File and directory values go through CheckPath, which
 * makes the text absolute, looks it up in the attached filesystem and tests its kind; SetFs must
 * therefore come before Set. A glob is translated by GlobCompiler, a recursive descent over the
 * pattern, into an RE2 expression that PflagGlob keeps for Match. The Set methods store a value
 * after its checks have passed, so a failing one leaves the earlier value in place.
 */
#include "base/flags/paths.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/core/detail.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/fs/paths.h"

namespace traskel::base::flags {
namespace {

using core::detail::WithStack;

// The absolute form of a path that must exist in `fs` and be a file
// (want_dir false) or a directory.
core::Result<std::string> CheckPath(traskel::base::fs::Fs* fs, std::string_view text, bool want_dir) {
  if (text.empty()) return core::MakeError("cannot use an empty value");
  auto abs = traskel::base::fs::AbsPath(text);
  if (!abs.ok()) return core::detail::WithStack(abs.error());
  // A forgotten SetFs is a programming error, so it throws instead of returning an error to the
  // user. It shows up here, at the first non-empty value that could be made absolute.
  if (fs == nullptr) throw std::logic_error("path flag used before SetFs");
  auto info = fs->Stat(*abs);
  if (!info.ok()) {
    // A missing directory is reported with the path as typed; other Stat errors, and a missing
    // file, keep the filesystem's own error.
    if (want_dir && traskel::base::fs::IsNotExist(info.error())) {
      return core::Errorf("open {}: directory does not exist", text);
    }
    return core::detail::WithStack(info.error());
  }
  if (want_dir && !info->IsDir()) return core::MakeError("must be a path to a directory");
  if (!want_dir && info->IsDir()) return core::MakeError("must be a path to a file");
  return *abs;
}

core::Error GlobError(std::string_view pattern, std::string_view reason) {
  return core::Errorf("syntax error in glob pattern {}: {}", core::Quote(pattern), reason);
}

// Compiles one glob level into RE2 syntax; stops at "," or "}" inside braces.
class GlobCompiler {
 public:
  // Holds a view, so the pattern's text must outlive the compiler.
  explicit GlobCompiler(std::string_view pattern) : p_(pattern) {}

  core::Result<std::string> Compile() {
    std::string out;
    if (core::Error err = Sequence(0, &out)) return err;
    return out;
  }

 private:
  // One level of the pattern; inside braces (depth > 0) it stops before
  // "," or "}". Outside braces both are plain characters.
  core::Error Sequence(int depth, std::string* out) {
    while (pos_ < p_.size()) {
      char c = p_[pos_];
      // The delimiter stays unread, because Alternatives looks at it to tell a further alternative
      // from the end of the group.
      if (depth > 0 && (c == ',' || c == '}')) return {};
      ++pos_;
      switch (c) {
        // A run of stars matches the same as one star, so it yields a single group. The s flag
        // lets the dot match a newline too.
        case '*':
          while (pos_ < p_.size() && p_[pos_] == '*') ++pos_;
          *out += "(?s:.*)";
          break;
        case '?':
          *out += "(?s:.)";
          break;
        case '\\':
          if (pos_ >= p_.size()) return GlobError(p_, "pattern ends with a backslash");
          Literal(Rune(), out);
          break;
        case '[':
          if (core::Error err = Class(out)) return err;
          break;
        case '{':
          if (core::Error err = Alternatives(depth, out)) return err;
          break;
        default:
          // Steps back onto the first byte, so that Rune can take a multi-byte character whole.
          --pos_;
          Literal(Rune(), out);
      }
    }
    if (depth > 0) return GlobError(p_, "unclosed '{'");
    return {};
  }

  // Called just after "{" was read: "{a,b}" becomes "(?:a|b)", and "{a,}" becomes "(?:a|)", whose
  // second branch matches empty text. Groups nest because Sequence calls back here one level
  // deeper.
  core::Error Alternatives(int depth, std::string* out) {
    *out += "(?:";
    while (true) {
      std::string alt;
      if (core::Error err = Sequence(depth + 1, &alt)) return err;
      *out += alt;
      // In range, since a Sequence inside braces succeeds only when it stops at "," or "}";
      // running out of pattern is its error.
      if (p_[pos_] == '}') {
        ++pos_;
        *out += ")";
        return {};
      }
      ++pos_;  // ","
      *out += "|";
    }
  }

  // Called just after "[" was read: "[!a-c]" becomes "[^a-c]". A "]" closes the class even in
  // first place, so "[]" fails as empty; a literal one is written "\]".
  core::Error Class(std::string* out) {
    std::string cls = "[";
    if (pos_ < p_.size() && p_[pos_] == '!') {
      cls += '^';
      ++pos_;
    }
    bool any = false;
    while (true) {
      if (pos_ >= p_.size()) return GlobError(p_, "unclosed '['");
      if (p_[pos_] == ']') {
        ++pos_;
        break;
      }
      if (p_[pos_] == '\\') {
        ++pos_;
        if (pos_ >= p_.size()) return GlobError(p_, "unclosed '['");
      }
      std::string lo = Rune();
      ClassChar(lo, &cls);
      // A "-" makes a range only when something other than "]" follows. In "[a-]" it is read as a
      // member on the next turn, giving "[a\-]".
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        if (p_[pos_] == '\\') ++pos_;
        if (pos_ >= p_.size()) return GlobError(p_, "unclosed '['");
        std::string hi = Rune();
        // Strings compare by unsigned bytes, and for UTF-8 that is the order of the code points.
        // "[z-a]" fails here, while "[a-a]" passes.
        if (hi < lo) return GlobError(p_, "bad range in character class");
        cls += '-';
        ClassChar(hi, &cls);
      }
      any = true;
    }
    if (!any) return GlobError(p_, "empty character class");
    *out += cls + "]";
    return {};
  }

  // The UTF-8 sequence at the current position.
  std::string Rune() {
    size_t start = pos_;
    // The first byte is taken without a check, so callers must make sure that one is left.
    ++pos_;
    while (pos_ < p_.size() && (static_cast<unsigned char>(p_[pos_]) & 0xC0) == 0x80) ++pos_;
    return std::string(p_.substr(start, pos_ - start));
  }

  static void Literal(const std::string& rune, std::string* out) {
    *out += re2::RE2::QuoteMeta(rune);
  }

  static void ClassChar(const std::string& rune, std::string* cls) {
    // Escapes what has a meaning inside an RE2 class. A "^" that came from the pattern thus stays
    // a plain member and cannot negate the class.
    if (rune.size() == 1 && std::string_view("\\]^-[").find(rune[0]) != std::string_view::npos) {
      *cls += '\\';
    }
    *cls += rune;
  }

  std::string_view p_;
  size_t pos_ = 0;
};

}  // namespace

core::Error CheckRemotePath(std::string_view flag, std::string_view path) {
  if (path.empty()) return {};
  bool control = std::any_of(path.begin(), path.end(), [](char c) {
    // The cast matters where char is signed: bytes of UTF-8 sequences would be negative and count
    // as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (path.front() != '/' || control) {
    return core::Errorf("{} must be an absolute path without control characters: {}", flag, core::Quote(path));
  }
  return {};
}

core::Error PflagAbsPath::Set(std::string_view text) {
  if (text.empty()) return core::MakeError("cannot use an empty value");
  auto abs = traskel::base::fs::AbsPath(text);
  if (!abs.ok()) return core::detail::WithStack(abs.error());
  path_ = *abs;
  return {};
}

core::Error PflagFilePath::Set(std::string_view text) {
  auto path = CheckPath(fs_, text, false);
  if (!path.ok()) return path.error();
  path_ = *path;
  return {};
}

core::Result<std::string> PflagFilePath::ReadFile(size_t limit) const {
  if (fs_ == nullptr) throw std::logic_error("PflagFilePath::ReadFile before SetFs");
  return traskel::base::fs::ReadFileAtMost(*fs_, path_, limit);
}

std::string PflagFilePaths::String() const {
  std::string out;
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (i > 0) out += ':';
    out += paths_[i];
  }
  return out;
}

core::Error PflagFilePaths::Set(std::string_view text) {
  auto path = CheckPath(fs_, text, false);
  if (!path.ok()) return path.error();
  paths_.push_back(*path);
  return {};
}

core::Error PflagDirPath::Set(std::string_view text) {
  auto path = CheckPath(fs_, text, true);
  if (!path.ok()) return path.error();
  path_ = *path;
  return {};
}

core::Result<std::string> GlobToRegexp(std::string_view pattern) { return GlobCompiler(pattern).Compile(); }

// Constructor and destructor are defined here because the header only declares RE2, and unique_ptr
// needs the complete type to delete it.
PflagGlob::PflagGlob() = default;
PflagGlob::~PflagGlob() = default;

std::string PflagGlob::String() const {
  std::string out;
  for (char c : pattern_) {
    if (std::string_view("*?\\[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

core::Error PflagGlob::Set(std::string_view text) {
  auto expr = GlobToRegexp(text);
  if (!expr.ok()) return expr.error();
  // Quiet keeps RE2 from logging a bad expression; the error goes back to the caller instead.
  auto re = std::make_unique<re2::RE2>(*expr, re2::RE2::Quiet);
  if (!re->ok()) return GlobError(text, re->error());
  re_ = std::move(re);
  pattern_ = std::string(text);
  return {};
}

bool PflagGlob::Match(std::string_view text) const {
  if (!re_) throw std::logic_error("PflagGlob::Match before the pattern was set");
  // FullMatch ties the expression to both ends of the text, so the compiler adds no anchors: "a*"
  // matches "abc" but not "cab".
  return re2::RE2::FullMatch(text, *re_);
}

}  // namespace traskel::base::flags
