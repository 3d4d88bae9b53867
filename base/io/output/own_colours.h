// A record whose text form holds words that the program itself coloured.
#pragma once

#include <string>
#include <vector>

namespace traskel::base::io::output {

class OwnColours {
 public:
  virtual ~OwnColours() = default;
  // Printable text and colour sequences only: the I/O manager writes the
  // first occurrence of each in the text form as it stands and escapes the
  // controls of everything else.
  virtual std::vector<std::string> OwnColouredWords() const = 0;
};

}  // namespace traskel::base::io::output
