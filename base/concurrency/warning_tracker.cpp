/*
 * Builds a tree of two levels, where a title entered in the shared tree_ carries its warnings as a
 * subtree. The string and error variants only convert or filter their input, then pass it to
 * AddWarnings, so groups appear in call order.
 */
#include "base/concurrency/warning_tracker.h"

namespace traskel::base::concurrency {

void WarningTracker::AddWarnings(std::string title, std::vector<text::outline::Item> elements) {
  text::outline::Tree group;
  for (auto& element : elements) group.Add(std::move(element));
  tree_.Add(std::move(title)).Add(std::move(group));
}

void WarningTracker::AddStringsGroup(std::string title, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  AddWarnings(std::move(title), std::vector<text::outline::Item>(warnings.begin(), warnings.end()));
}

void WarningTracker::AddErrorsGroup(std::string title, const std::vector<core::Error>* errors) {
  if (errors == nullptr) return;
  std::vector<text::outline::Item> messages;
  for (const core::Error& err : *errors) {
    // An Error that holds no failure tests false and gives no line.
    if (err) messages.emplace_back(err.Message());
  }
  // Tested after the filter: a list of nothing but empty errors would otherwise leave a bare
  // title.
  if (messages.empty()) return;
  AddWarnings(std::move(title), std::move(messages));
}

std::string WarningTracker::Render(std::string title) const {
  return text::outline::Outline({std::move(title), tree_}).Render();
}

}  // namespace traskel::base::concurrency
