// The node enumerations as flag values: an option record keeps the plain
// enumeration and registers one of these over it.
//
//   db::dravik::Role role{};
//   db::dravik::RoleFlag role_flag(&role);
//   base::flags::PflagEnum flag = base::flags::NewPflagEnum(&role_flag);  // "{master, aggregator, leaf, unknown}"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/flags/text.h"
#include "db/dravik/node_enums.h"

namespace traskel::db::dravik {

// Reads `*value` from a flag word in any case; for the enumerations that
// have flag words (Role, ProcessState, AutoRestart).
template <NamedEnum E>
class EnumFlagTarget final : public base::flags::PflagEnumTarget {
 public:
  explicit EnumFlagTarget(E* value) : value_(value) {}
  std::vector<std::string> FlagValues() const override { return dravik::FlagValues<E>(); }
  std::string String() const override { return dravik::String(*value_); }
  base::core::Error UnmarshalFlag(std::string_view word) override { return dravik::UnmarshalFlag(word, value_); }

 private:
  E* value_;
};

using RoleFlag = EnumFlagTarget<Role>;
using ProcessStateFlag = EnumFlagTarget<ProcessState>;
using AutoRestartFlag = EnumFlagTarget<AutoRestart>;

// Reads `*value` from a `--property` word.
class PropertyFlag final : public base::flags::PflagEnumTarget {
 public:
  explicit PropertyFlag(PropertyWrapper* value) : value_(value) {}
  std::vector<std::string> FlagValues() const override { return PropertyWrapper::FlagValues(); }
  std::string String() const override { return value_->String(); }
  base::core::Error UnmarshalFlag(std::string_view word) override { return value_->UnmarshalFlag(word); }

 private:
  PropertyWrapper* value_;
};

}  // namespace traskel::db::dravik
