// qemu-profile-report: the boot profile of a QEMU boot, as ./run --profile
// shows the emulator's: the foundation's BootProfile records, saved from the
// guest's memory after the machine powered off, become the same table and
// SVG chart (platform/host/BootProfileReport).
// Usage:
//   qemu-profile-report --record-size
//   qemu-profile-report RECORDS.bin --hz N [--names FILE] [--svg OUT.svg] [--raw]
// --names: lines "GUID NAME", the user-interface names of the volume's files.
// --raw: the records as tab-separated lines instead of the table, for tests.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "foundation/start/BootProfile.h"
#include "platform/host/BootProfileReport.h"
#include "support/GuidNames.h"

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "qemu-profile-report: %s\n", message.c_str());
  std::exit(1);
}

std::string Upper(std::string text) {
  for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return text;
}

std::map<std::string, std::string> ReadNames(const std::string& path) {
  std::map<std::string, std::string> names;
  std::ifstream in(path);
  if (!in) Fail("cannot read the names file " + path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    names[Upper(line.substr(0, space))] = line.substr(space + 1);
  }
  return names;
}

std::string GuidText(const EFI_GUID& guid) {
  char text[37];
  FormatGuid(guid, text);
  return Upper(text);
}

void PrintRaw(const BootProfileRecords& records, const std::map<std::string, std::string>& names) {
  std::printf("boot\t%llu\t%llu\n", static_cast<unsigned long long>(records.BootStart),
              static_cast<unsigned long long>(records.LastStepEnd));
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    const StepProfile& s = records.Steps[step];
    std::printf("step\t%u\t%llu\t%llu\n", step, static_cast<unsigned long long>(s.Start),
                static_cast<unsigned long long>(s.End));
  }
  for (UINT32 i = 0; i < records.ImageCount && i < kProfileImageCapacity; ++i) {
    const ImageProfile& m = records.Images[i];
    const std::string guid = GuidText(m.FileName);
    const auto named = names.find(guid);
    std::printf("image\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%d\t%s\t%s\n",
                static_cast<unsigned long long>(m.LoadStart), static_cast<unsigned long long>(m.LoadEnd),
                static_cast<unsigned long long>(m.Read), static_cast<unsigned long long>(m.Decompress),
                static_cast<unsigned long long>(m.Place), static_cast<unsigned long long>(m.Relocate),
                static_cast<unsigned long long>(m.EntryStart), static_cast<unsigned long long>(m.EntryEnd),
                m.Dispatched ? 1 : 0, guid.c_str(), named == names.end() ? "" : named->second.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string recordsPath, namesPath, svgPath;
  unsigned long long hz = 0;
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--record-size") {
      std::printf("%zu\n", sizeof(BootProfileRecords));
      return 0;
    } else if (arg == "--hz" && hasValue) {
      hz = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--names" && hasValue) {
      namesPath = argv[++i];
    } else if (arg == "--svg" && hasValue) {
      svgPath = argv[++i];
    } else if (arg == "--raw") {
      raw = true;
    } else if (recordsPath.empty() && arg[0] != '-') {
      recordsPath = arg;
    } else {
      Fail("unknown argument '" + arg + "'; usage: qemu-profile-report RECORDS.bin --hz N [--names FILE] "
           "[--svg OUT.svg] [--raw]");
    }
  }
  if (recordsPath.empty() || hz == 0) Fail("give the records file and the counter's frequency (--hz N)");
  std::ifstream in(recordsPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != sizeof(BootProfileRecords)) {
    Fail(recordsPath + " has " + std::to_string(bytes.size()) + " bytes, not the " +
         std::to_string(sizeof(BootProfileRecords)) + " of the foundation's records");
  }
  static BootProfileRecords records;
  std::memcpy(&records, bytes.data(), sizeof(records));
  if (records.ImageCount > kProfileImageCapacity || records.LastStepEnd < records.BootStart) {
    Fail(recordsPath + " does not hold boot profile records (image count " + std::to_string(records.ImageCount) + ")");
  }
  const std::map<std::string, std::string> names = namesPath.empty() ? std::map<std::string, std::string>{}
                                                                      : ReadNames(namesPath);
  if (raw) {
    PrintRaw(records, names);
    return 0;
  }
  const BootProfileView view = ViewOfRecords(records, hz, [&](const ImageProfile& image) {
    const std::string guid = GuidText(image.FileName);
    const auto named = names.find(guid);
    if (image.Dispatched && named != names.end()) return named->second;
    // Not from the dispatcher (an application the BDS loaded): its handle,
    // as the host's report says it.
    char handle[40];
    std::snprintf(handle, sizeof(handle), "image 0x%llx", static_cast<unsigned long long>(reinterpret_cast<UINTN>(image.Image)));
    return image.Dispatched ? guid : std::string(handle);
  });
  std::fputs(BootProfileTable(view).c_str(), stdout);
  if (svgPath.empty()) return 0;
  std::FILE* out = std::fopen(svgPath.c_str(), "w");
  const std::string svg = BootProfileSvg(view);
  if (out == nullptr || std::fwrite(svg.data(), 1, svg.size(), out) != svg.size() || std::fclose(out) != 0) {
    Fail("cannot write the profile chart " + svgPath + ": " + std::strerror(errno));
  }
  std::printf("boot profile chart: %s (%zu images; open it in a browser)\n", svgPath.c_str(), view.Images.size());
  return 0;
}
