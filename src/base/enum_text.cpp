#include "base/enum_text.h"

#include <ostream>

namespace base::detail {

void PrintEnumText(std::string_view text, std::ostream* os) {
  // Quoted, so that the empty text of an unset value still shows.
  *os << '"' << text << '"';
}

}  // namespace base::detail
