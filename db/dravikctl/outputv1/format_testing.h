// Test helpers for records: the bytes a record renders, with the test failing
// when it cannot render them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace dravikctl::outputv1::testing {

inline std::string Text(const output::Formatter& record,
                        output::Format format = output::TextFormat) {
  util::Result<std::string> got = record.Format(format);
  EXPECT_TRUE(got) << got.error().Message();
  return got ? *got : "<error>";
}

inline std::string JSON(const output::Formatter& record) {
  return Text(record, output::JSONFormat);
}

inline bool Unsupported(const output::Formatter& record, output::Format format) {
  return record.Format(format).error().Is(output::ErrUnsupportedFormat);
}

}  // namespace dravikctl::outputv1::testing
