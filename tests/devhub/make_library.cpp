// Generates the library the tests share (or finds it made) before any of them starts.
#include <iostream>

#include "devhub/devhub.hpp"
#include "devhub/library.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_devhub_library FOLDER\n";
    return 2;
  }
  std::string error;
  if (!kelvo::devhub::generate_library(kelvo::devhub::plan_library(kelvo::devhub::DevHubOptions{}.seed), argv[1],
                                       error)) {
    std::cerr << "make_devhub_library: " << error << "\n";
    return 1;
  }
  std::cout << "library in " << argv[1] << std::endl;
  return 0;
}
