#include "brand/names.h"

namespace brand {

std::string FrontEndEntry(std::string_view fileName) {
  std::string out(kFrontEndFolder);
  out.push_back(Names().separator);
  out.append(fileName);
  return out;
}

}  // namespace brand
