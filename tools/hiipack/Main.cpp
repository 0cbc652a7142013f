// hiipack: compiles HII forms and strings sources into a package list, and
// into the Windows resource that puts it into a PE image as "HII".
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "Dump.h"
#include "Forms.h"
#include "PackageList.h"

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: hiipack --guid GUID [--forms FILE]... [--strings FILE]... [-o LIST.bin] [--res OUT.res]\n"
               "  Builds one HII package list: the forms packages, then one string package per strings\n"
               "  file (in the order given), then the end package. -o writes the raw list, --res a\n"
               "  Windows resource file (type \"HII\", name 1) for lld-link.\n"
               "  hiipack dump LIST.bin   list the packages, strings and opcodes of a package list\n"
               "  hiipack --help          this text, the strings format and the forms opcodes\n\n");
}

void Help() {
  Usage(stdout);
  std::printf(
      "Strings file: first 'language CODE' (e.g. en-US), optionally 'language-name ID', then lines\n"
      "  ID \"text\"     UTF-8, escapes \\\\ \\\" \\n \\r \\t \\uXXXX; '#' starts a comment; missing ids are skipped.\n\n%s",
      hiipack::FormsReference());
}

// Replaces an existing file. Failures are printed here, so callers only have to turn false into an
// exit code.
bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a full disk shows up in the stream state. A
  // failed open is caught by the same test.
  out.close();
  if (!out) {
    std::fprintf(stderr, "hiipack: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The listing goes to stdout and the summary to stderr, so the listing can be redirected alone. A
// list with problems is still printed in full but gives exit code 1.
int Dump(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "hiipack dump: cannot read %s\n", path);
    return 1;
  }
  // Stream buffer iterators copy the bytes unchanged, without skipping whitespace.
  std::vector<uint8_t> list((std::istreambuf_iterator<char>(in)), {});
  int problems = 0;
  std::fputs(hiipack::DumpPackageList(list, &problems).c_str(), stdout);
  if (problems > 0) std::fprintf(stderr, "hiipack dump: %s: %d problem(s), marked in parentheses above\n", path, problems);
  return problems > 0 ? 1 : 0;
}

// Exit codes are 0 for success, 1 for input that cannot be read or compiled or output that cannot
// be written, and 2 for a wrong command line.
int main(int argc, char** argv) {
  // Recognised only with exactly one path; otherwise 'dump' reaches the loop and is reported as
  // unexpected.
  if (argc == 3 && std::string(argv[1]) == "dump") return Dump(argv[2]);
  hiipack::BuildInputs inputs;
  std::string listPath;
  std::string resPath;
  bool haveGuid = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that stands last without its value matches no branch and ends up in the error at
    // the bottom.
    bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      Help();
      return 0;
    } else if (arg == "--guid" && hasValue) {
      try {
        inputs.Guid = hiipack::ParseGuid({"--guid", 0}, argv[++i]);
      } catch (const hiipack::SourceError& e) {
        // The index has already moved on, so argv[i] is the value and not '--guid'.
        std::fprintf(stderr, "hiipack: --guid %s is not a GUID (8-4-4-4-12 hex digits)\n", argv[i]);
        return 2;
      }
      haveGuid = true;
    } else if (arg == "--forms" && hasValue) {
      inputs.FormsFiles.push_back(argv[++i]);
    } else if (arg == "--strings" && hasValue) {
      inputs.StringsFiles.push_back(argv[++i]);
    } else if ((arg == "-o" || arg == "--output") && hasValue) {
      listPath = argv[++i];
    } else if (arg == "--res" && hasValue) {
      resPath = argv[++i];
    } else {
      std::fprintf(stderr, "hiipack: unexpected argument '%s'\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  // Checked after the loop so that the options may come in any order. Forms and strings are not
  // required: a list with just the end package can be built.
  if (!haveGuid || (listPath.empty() && resPath.empty())) {
    std::fprintf(stderr, "hiipack: needs --guid and at least one of -o and --res\n");
    Usage(stderr);
    return 2;
  }
  std::vector<uint8_t> list;
  // Everything is compiled in memory before a file is opened for writing, so a source error leaves
  // earlier output files untouched.
  try {
    list = hiipack::BuildFromFiles(inputs);
  } catch (const hiipack::SourceError& e) {
    std::fprintf(stderr, "hiipack: %s\n", e.what());
    return 1;
  }
  if (!listPath.empty() && !Write(listPath, list)) return 1;
  // If this write fails, a list already written by -o stays on disk.
  if (!resPath.empty() && !Write(resPath, hiipack::BuildHiiResource(list))) return 1;
  return 0;
}
