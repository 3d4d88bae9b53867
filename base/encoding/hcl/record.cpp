/*
 * Converts parsed HCL values to C++ scalars and words the errors for those that do not fit. Each
 * decoder first checks the kind of the value, then converts it, and writes its output only on
 * success, so a failed call leaves the target as it was. Failures pass through one function that
 * puts the source position and the field path before the reason. The path grows by a key or an
 * index at each nested level.
 */
#include "base/encoding/hcl/record.h"

#include "base/core/textcompat.h"

namespace traskel::base::encoding::hcl::detail {

core::Error PosError(Pos pos, std::string_view path, std::string_view message) {
  std::string text;
  // The scanner counts lines from 1, so a line of 0 stands for a value without a source position,
  // and the "At" part is dropped.
  if (pos.line > 0) text = fmt::format("At {}:{}: ", pos.line, pos.column);
  if (!path.empty()) text += fmt::format("{}: ", path);
  text += message;
  return core::MakeError(std::move(text));
}

std::string ChildPath(std::string_view path, std::string_view key) {
  // At the top there is no parent, so "ssh" stays "ssh"; below it, "port" becomes "ssh.port".
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

std::string IndexPath(std::string_view path, size_t index) { return fmt::format("{}[{}]", path, index); }

namespace {

core::Error WrongKind(const Value& v, std::string_view path, std::string_view wanted) {
  return PosError(v.pos, path, fmt::format("expected {}, got {}", wanted, v.KindName(true)));
}

}  // namespace

core::Error DecodeScalar(const Value& v, std::string& out, std::string_view path) {
  switch (v.kind()) {
    case Value::Kind::kString:
    case Value::Kind::kNumber: out = v.Text(); return {};
    // A string field also takes booleans and numbers; the reverse does not hold, as a bool field
    // refuses the string "true".
    case Value::Kind::kBool: out = v.AsBool() ? "true" : "false"; return {};
    default: return WrongKind(v, path, "a string");
  }
}

core::Error DecodeScalar(const Value& v, bool& out, std::string_view path) {
  if (!v.IsBool()) return WrongKind(v, path, "a bool");
  out = v.AsBool();
  return {};
}

core::Error DecodeScalar(const Value& v, double& out, std::string_view path) {
  if (!v.IsNumber() && !v.IsString()) return WrongKind(v, path, "a number");
  auto d = v.AsFloat();
  if (!d.ok()) return PosError(v.pos, path, d.error().Message());
  out = *d;
  return {};
}

core::Error DecodeInteger(const Value& v, int64_t min, uint64_t max, bool is_signed, int64_t* s, uint64_t* u,
                          std::string_view path) {
  if (!v.IsNumber() && !v.IsString()) return WrongKind(v, path, "a number");
  if (is_signed) {
    auto n = v.AsInt();
    if (!n.ok()) return PosError(v.pos, path, n.error().Message());
    // The sign is tested before the cast because a negative number would turn into a huge unsigned
    // one: -1 would exceed any `max`. For an 8-bit target the limits are -128 and 127, so 300 is
    // refused here.
    if (*n < min || (*n > 0 && static_cast<uint64_t>(*n) > max)) {
      return PosError(v.pos, path,
                      fmt::format("strconv.ParseInt: parsing {}: value out of range", core::Quote(v.Text())));
    }
    *s = *n;
  } else {
    auto n = v.AsUint();
    if (!n.ok()) return PosError(v.pos, path, n.error().Message());
    if (*n > max) {
      return PosError(v.pos, path,
                      fmt::format("strconv.ParseUint: parsing {}: value out of range", core::Quote(v.Text())));
    }
    *u = *n;
  }
  return {};
}

}  // namespace traskel::base::encoding::hcl::detail
