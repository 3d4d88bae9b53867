// XML answers of web services (object-store listings, the security token
// service), read with expat, which is opened on first use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::net {

// The texts of the elements of an XML document whose paths of element names
// joined by "/" ("ListBucketResult/Contents/Key") are among `wanted`, in
// document order. A document whose root element is not `root` (an HTML page
// in place of a listing) is refused, as is one nested deeper than any
// service's answer (32 elements). What a parse holds stays within the size
// of the document: only the path of the open elements is kept, and only the
// texts of the wanted ones.
core::Result<std::vector<std::pair<std::string, std::string>>> XmlTexts(std::string_view xml, std::string_view root,
                                                                        const std::vector<std::string_view>& wanted);

}  // namespace traskel::base::net
