// The `collectionErrors` pseudo-collector: the driver's record of why a
// host's (or the global) collection failed, stored as the entry "error".
#pragma once

#include <string>

#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors {

inline constexpr const char* kCollectionErrorsID = "collectionErrors";

// The collector whose collect function stores `err`'s text (nothing when
// `err` is no error). It is not in the index.
schema::Collector CollectionErrors(const base::core::Error& err);

// The recorded text; empty without error when the host has none.
base::core::Result<std::string> CollectionErrorsReader(schema::ReportReader& report, const std::string& host);

// An entry's body as text: its error text fails it, a missing body gives
// "missing file contents".
base::core::Result<std::string> ReadFileEntry(const schema::FileInfo& entry);

}  // namespace traskel::ops::report::collectors
