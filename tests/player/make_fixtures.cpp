// Makes the shared audio fixtures of this build tree (or finds them made) before the tests run.
#include <iostream>

#include "player/fixtures.hpp"

int main() {
  std::cout << "fixtures in " << kelvo::test::fixture_dir().string() << std::endl;
  return 0;
}
