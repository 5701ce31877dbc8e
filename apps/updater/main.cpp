// The updater program: a windowless run that speaks through message boxes
// and its log.
#include <string>
#include <vector>

#include "updater.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return updater::Main(arguments, updater::SystemServices(brand::ProcessEnvironment()));
}
