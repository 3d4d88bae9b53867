// Test helpers for records: the bytes a record renders, with the test failing
// when it cannot render them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace traskel::db::dravikctl::outputv1::testing {

inline std::string Text(const base::io::output::Formatter& record,
                        base::io::output::Format format = base::io::output::TextFormat) {
  base::core::Result<std::string> got = record.Format(format);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : "<error>";
}

inline std::string JSON(const base::io::output::Formatter& record) {
  return Text(record, base::io::output::JSONFormat);
}

inline bool Unsupported(const base::io::output::Formatter& record, base::io::output::Format format) {
  return record.Format(format).error().Is(base::io::output::ErrUnsupportedFormat);
}

}  // namespace traskel::db::dravikctl::outputv1::testing
