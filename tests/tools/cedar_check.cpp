// cedar-check: runs requests through the policy-language layer and prints one JSON line each.
// The input document is named by argv[1], or read from standard input; its format and the output
// are described in cedar_check_run.h.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "cedar_check_run.h"

int main(int argc, char** argv) {
  using fh::cedar_check::error_line;
  std::string text;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cout << error_line(std::string("cannot read ") + argv[1]) << "\n";
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  try {
    return fh::cedar_check::run(text, std::cout);
  } catch (const std::exception& e) {
    std::cout << error_line(std::string("internal error: ") + e.what()) << "\n";
    return 1;
  }
}
