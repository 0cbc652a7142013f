// peconv: image conversions for firmware volumes (see README.md).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "PeConvert.h"

namespace {

constexpr const char* kUsage =
    "usage: peconv te INPUT.efi -o OUTPUT.te            PE32/PE32+ image to TE (terse executable)\n"
    "       peconv detach-codeview INPUT.efi -o OUTPUT  move the CodeView payload out of the sections\n"
    "       peconv --help\n";

// Returns 2 for a wrong command line, which scripts can tell from the 1 that main returns for file
// and conversion errors.
int Usage(const std::string& problem) {
  std::cerr << "peconv: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  // The argument order is fixed, and testing argc first keeps argv[3] within range.
  if (argc != 5 || std::string(argv[3]) != "-o") return Usage("expected a command, an input file and -o OUTPUT");
  const std::string command = argv[1], input = argv[2], output = argv[4];
  if (command != "te" && command != "detach-codeview") return Usage("unknown command `" + command + "`");
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << "peconv: cannot read " << input << "; check the path\n";
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  peconv::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    // Converts before the output is opened, so a refused image leaves an existing output file
    // untouched.
    peconv::Bytes result = command == "te" ? peconv::PeToTe(image) : peconv::DetachCodeView(image);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
    // A failed open also leaves the stream in a failed state, so this test reports it too.
    if (!out) {
      std::cerr << "peconv: cannot write " << output << "\n";
      return 1;
    }
  } catch (const peconv::Error& error) {
    // Conversion errors do not name the file, so the path is added here.
    std::cerr << "peconv: " << input << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
