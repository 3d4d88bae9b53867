/*
 * Turns the text of integer, port, port list and ratio flags into numbers, and prints port lists
 * and ratios back. Each Set finishes its parsing and checks before it assigns a member, so a
 * failure leaves the earlier value and mark in place.
 */
#include "base/flags/numbers.h"

#include "base/core/detail.h"
#include "base/core/textcompat.h"

namespace traskel::base::flags {
namespace {

using core::detail::WithStack;

core::Result<int64_t> ParsePort(std::string_view text) {
  auto v = core::ParseInt(text);
  if (!v.ok()) return core::detail::WithStack(v.error());
  if (*v < 1 || *v > 65535) return core::Errorf("invalid port: {}", *v);
  return *v;
}

// Keeps empty pieces: "22,,23" gives three, and an empty text gives one, so the result is never
// empty. The pieces are views into text and valid only while its characters live.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = text.find(sep);
    // Without a further separator, i is npos and substr takes all that is left.
    out.push_back(text.substr(0, i));
    if (i == std::string_view::npos) return out;
    text.remove_prefix(i + 1);
  }
}

}  // namespace

core::Error PflagOptionalInt::Set(std::string_view text) {
  auto v = core::ParseInt(text);
  if (!v.ok()) return v.error();
  value_ = *v;
  set_ = true;
  return {};
}

core::Error PflagPositiveInt::Set(std::string_view text) {
  auto v = core::ParseInt(text);
  if (!v.ok()) return v.error();
  if (*v <= 0) return core::MakeError("positive number expected");
  value_ = *v;
  return {};
}

core::Error PflagPort::Set(std::string_view text) {
  auto v = ParsePort(text);
  if (!v.ok()) return v.error();
  value_ = *v;
  return {};
}

std::string PflagPortSlice::String() const {
  std::string out = "[";
  for (size_t i = 0; i < ports_.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ports_[i]);
  }
  return out + "]";
}

core::Error PflagPortSlice::Set(std::string_view text) {
  // Collected apart from ports_, so that "3,x" does not leave the flag holding just 3.
  std::vector<int64_t> ports;
  for (std::string_view piece : Split(text, ',')) {
    auto port = ParsePort(piece);
    if (!port.ok()) return core::detail::WithStack(port.error());
    ports.push_back(*port);
  }
  ports_ = std::move(ports);
  return {};
}

std::string PflagRatio::String() const {
  return std::to_string(numerator_) + ":" + std::to_string(denominator_);
}

core::Error PflagRatio::Set(std::string_view text) {
  auto pieces = Split(text, ':');
  // Empty parts count here, so ":1" passes and then fails in ParseInt.
  if (pieces.size() != 2) {
    return core::Errorf("{} has incorrect ratio flag format; the correct format is x:y", text);
  }
  auto x = core::ParseInt(pieces[0]);
  if (!x.ok()) return x.error();
  auto y = core::ParseInt(pieces[1]);
  if (!y.ok()) return y.error();
  numerator_ = *x;
  denominator_ = *y;
  set_ = true;
  return {};
}

}  // namespace traskel::base::flags
