// Titled groups of warnings collected during a long operation and shown as
// one outline at the end:
//
//   Upgrade finished with warnings      <- Render's title
//     · Could not stop node n1          <- a group's title
//       - timeout                       <- its warnings
#pragma once

#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/text/outline/outline.h"

namespace traskel::base::concurrency {

class WarningTracker {
 public:
  // Adds the title and a nested list of the elements; an empty list still
  // adds the title.
  void AddWarnings(std::string title, std::vector<text::outline::Item> elements);
  // Nothing for an empty list.
  void AddStringsGroup(std::string title, const std::vector<std::string>& warnings);
  // The errors' messages; nothing when `errors` is null or holds no error.
  void AddErrorsGroup(std::string title, const std::vector<core::Error>* errors);

  bool HasWarnings() const { return !tree_.empty(); }
  // The title, then every group.
  std::string Render(std::string title) const;

 private:
  text::outline::Tree tree_;
};

}  // namespace traskel::base::concurrency
