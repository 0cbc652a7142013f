// fvbuild: firmware-volume builder and dumper for firmware engineers.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "Builder.h"
#include "Depex.h"
#include "Dump.h"
#include "Manifest.h"
#include "Reader.h"
#include "Tokens.h"

namespace {

// The caller picks the stream: help that was asked for goes to stdout, while a usage mistake goes
// to stderr and leaves piped output empty.
void Usage(std::FILE* to) {
  std::fprintf(to,
               "Usage:\n"
               "  fvbuild build MANIFEST -o VOLUME   build a firmware volume from a manifest\n"
               "  fvbuild dump FILE                  print the tree of a volume, or a token database or name\n"
               "                                     table, and its problems\n"
               "  fvbuild depex EXPRESSION           print the bytes of a compiled dependency expression\n"
               "  fvbuild tokens DESCRIPTION -o DATABASE [--names TABLE]\n"
               "                                     build a token database (and its name table) from a description\n"
               "  fvbuild --help                     this text and the manifest format\n\n");
}

// Replaces an existing file of that name. Binary mode keeps 0x0A bytes from being expanded on
// platforms that translate line ends.
bool WriteFile(const std::string& path, const fvbuild::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) return true;
  std::fprintf(stderr, "fvbuild: cannot write '%s'; check the directory exists and is writable\n", path.c_str());
  return false;
}

// Exit codes follow one scheme in this program: 0 for success, 1 for a failed operation, 2 for a
// wrong command line.
int Build(int argc, char** argv) {
  std::string manifestPath;
  std::string output;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // An option in last place has no value, so it fails this test, then fails the '-' test below,
    // and ends as an unexpected argument.
    if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
      output = argv[++i];
    } else if (manifestPath.empty() && arg[0] != '-') {
      manifestPath = arg;
    } else {
      std::fprintf(stderr, "fvbuild build: unexpected argument '%s'; see fvbuild --help\n", arg.c_str());
      return 2;
    }
  }
  if (manifestPath.empty() || output.empty()) {
    std::fprintf(stderr, "fvbuild build: needs a manifest and -o VOLUME; see fvbuild --help\n");
    return 2;
  }
  // The output is opened only after the whole image exists, so an error thrown from the manifest
  // leaves an older volume file untouched.
  fvbuild::Manifest manifest = fvbuild::LoadManifest(manifestPath);
  fvbuild::Bytes image = fvbuild::BuildVolume(manifest.volume);
  return WriteFile(output, image) ? 0 : 1;
}

int Tokens(int argc, char** argv) {
  std::string description, output, names;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--names" && i + 1 < argc) {
      names = argv[++i];
    } else if (description.empty() && arg[0] != '-') {
      description = arg;
    } else {
      std::fprintf(stderr, "fvbuild tokens: unexpected argument '%s'; see fvbuild --help\n", arg.c_str());
      return 2;
    }
  }
  if (description.empty() || output.empty()) {
    std::fprintf(stderr, "fvbuild tokens: needs a description and -o DATABASE; see fvbuild --help\n");
    return 2;
  }
  fvbuild::BuiltTokens built = fvbuild::BuildTokens(fvbuild::LoadTokenDescription(description));
  if (!WriteFile(output, built.database)) return 1;
  // The table is written whole, with its leading GUID, unlike the token-names source of a
  // manifest. If this write fails, the database written above stays on disk.
  if (!names.empty() && !WriteFile(names, built.nameTable)) return 1;
  return 0;
}

int Dump(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fvbuild dump: cannot read '%s'; check the path\n", path);
    return 1;
  }
  fvbuild::Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Files that are not volumes may be token databases or name tables.
  const bool isVolume = image.size() >= 44 && std::memcmp(image.data() + 40, "_FVH", 4) == 0;
  // The signature test comes first and needs 44 bytes: 16 of zero vector, 16 of GUID and 8 of
  // length put it at offset 40, plus its own 4. A file that matches no known form still goes to
  // ReadVolume, which lists what is wrong with it.
  if (!isVolume && (fvbuild::LooksLikeTokenNameTable(image.data(), image.size()) ||
                  fvbuild::LooksLikeTokenDatabase(image.data(), image.size()))) {
    bool ok = false;
    std::fputs((fvbuild::LooksLikeTokenNameTable(image.data(), image.size())
                    ? fvbuild::DumpTokenNameTable(image.data(), image.size(), &ok)
                    : fvbuild::DumpTokenDatabase(image.data(), image.size(), &ok))
                   .c_str(),
               stdout);
    return ok ? 0 : 1;
  }
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(image.data(), image.size());
  std::fputs(fvbuild::DumpVolume(volume, fvbuild::GuidNames()).c_str(), stdout);
  // Problems are part of the printed tree; the exit code lets a script notice them without reading
  // it.
  return volume.problems.empty() ? 0 : 1;
}

int Depex(int argc, char** argv) {
  std::string expression;
  // Joins the words with single spaces, so an expression works whether or not the shell received
  // it quoted.
  for (int i = 2; i < argc; ++i) expression += (i > 2 ? " " : "") + std::string(argv[i]);
  fvbuild::Bytes code = fvbuild::CompileDepex(expression, fvbuild::GuidNames(), {"<command line>", 0});
  // Spaces go between bytes and the line break follows the last one; empty code prints nothing.
  for (size_t i = 0; i < code.size(); ++i) std::printf("%02x%s", code[i], i + 1 < code.size() ? " " : "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  std::string command = argv[1];
  try {
    if (command == "--help" || command == "-h" || command == "help") {
      Usage(stdout);
      std::fputs(fvbuild::ManifestFormatHelp(), stdout);
      return 0;
    }
    if (command == "build") return Build(argc, argv);
    // A wrong argument count falls through to the message at the end instead of being guessed at.
    if (command == "dump" && argc == 3) return Dump(argv[2]);
    if (command == "depex" && argc >= 3) return Depex(argc, argv);
    if (command == "tokens") return Tokens(argc, argv);
  } catch (const fvbuild::Error& error) {
    std::fprintf(stderr, "fvbuild: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "fvbuild: unknown command or wrong arguments: '%s'\n", command.c_str());
  Usage(stderr);
  return 2;
}
