// Function names for addresses in loaded images (ImageSymbols.h).
#include "platform/host/ImageSymbols.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

namespace {

// What identifies a linked image, read from its headers in memory or in a
// file; sections as (RVA, virtual size) pairs.
struct ImageIdentity {
  // SameImage compares these three fields and the section list; ImageBase is not compared, and
  // SymbolizeImageAddress takes it from the debug file to rebase an address.
  UINT32 TimeDateStamp = 0, EntryPoint = 0, SizeOfCode = 0;
  UINT64 ImageBase = 0;
  std::vector<std::pair<UINT32, UINT32>> Sections;
};

// Copies one field out of the header bytes. The offset is tested against size first, so the
// subtraction cannot wrap: with size 4096 and offset 4094, a UINT32 finds 2 bytes left and the
// read fails. memcpy allows fields at unaligned offsets.
template <typename T>
bool Read(const UINT8* bytes, size_t size, size_t offset, T* value) {
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(value, bytes + offset, sizeof(T));
  return true;
}

// Fills *id field by field while it walks the headers, so after false it may be partly filled and
// must not be used. Only 64-bit optional headers (magic 0x20B) pass.
bool Identify(const UINT8* bytes, size_t size, ImageIdentity* id) {
  UINT16 magic = 0, sections = 0, optionalSize = 0;
  UINT32 nt = 0, signature = 0;
  if (!Read(bytes, size, 0, &magic) || magic != 0x5A4D || !Read(bytes, size, 0x3C, &nt)) return false;
  if (!Read(bytes, size, nt, &signature) || signature != 0x00004550) return false;
  // The 4-byte signature and the 20-byte file header come before the optional header.
  const size_t optional = nt + 24;
  UINT16 optionalMagic = 0;
  if (!Read(bytes, size, nt + 6, &sections) || !Read(bytes, size, nt + 8, &id->TimeDateStamp) ||
      !Read(bytes, size, nt + 20, &optionalSize) || !Read(bytes, size, optional, &optionalMagic) ||
      optionalMagic != 0x20B || !Read(bytes, size, optional + 4, &id->SizeOfCode) ||
      !Read(bytes, size, optional + 16, &id->EntryPoint) || !Read(bytes, size, optional + 24, &id->ImageBase)) {
    return false;
  }
  for (UINT16 i = 0; i < sections; ++i) {
    UINT32 virtualSize = 0, rva = 0;
    // The section table starts where the optional header's stated size ends, 40 bytes per entry.
    // With optional at 0x98 and a size of 0xF0, section 1 is at 0x1B0. An entry beyond the given
    // bytes fails the whole image.
    const size_t header = optional + optionalSize + i * 40u;
    if (!Read(bytes, size, header + 8, &virtualSize) || !Read(bytes, size, header + 12, &rva)) return false;
    id->Sections.emplace_back(rva, virtualSize);
  }
  return true;
}

// The loaded image's sections are the first of the debug file's (the
// stripped copy lost the trailing debug sections).
bool SameImage(const ImageIdentity& loaded, const ImageIdentity& file) {
  // The count check must come before std::equal, which reads as many entries from the file's list
  // as the loaded image has.
  if (loaded.TimeDateStamp != file.TimeDateStamp || loaded.EntryPoint != file.EntryPoint ||
      loaded.SizeOfCode != file.SizeOfCode || loaded.Sections.size() > file.Sections.size()) {
    return false;
  }
  return std::equal(loaded.Sections.begin(), loaded.Sections.end(), file.Sections.begin());
}

// Parses at most the first 4096 bytes, the same window DebugFileOfLoadedImage uses in memory.
// gcount limits the parse to what was read, so a file that cannot be opened fails on its magic.
bool IdentifyFile(const std::string& path, ImageIdentity* id) {
  std::ifstream in(path, std::ios::binary);
  std::vector<UINT8> head(4096);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  return Identify(head.data(), static_cast<size_t>(in.gcount()), id);
}

// Makes one shell word: a quote inside closes the string, adds an escaped quote and reopens it, so
// a'b becomes 'a'\''b'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The exit status is dropped and error text discarded, so a tool that is not installed looks like
// one that found nothing: "".
std::string Run(const std::string& command) {
  std::string output;
  // From /, so no program database next to the caller's folder is taken
  // for the image's (its CodeView record may name one by a relative path).
  std::FILE* pipe = popen(("cd / && " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  (void)pclose(pipe);
  return output;
}

// llvm-symbolizer with inlining: the last frame it prints is the function
// the address really lies in; "" when it knows nothing.
std::string FromSymbolizer(const std::string& file, UINT64 address) {
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(address));
  const std::string out = Run("llvm-symbolizer --inlining --relativenames --obj=" + Quoted(file) + " " + hex);
  std::vector<std::string> lines;
  size_t start = 0;
  // Blank lines are skipped, so the last two entries are the outermost frame's function and its
  // location.
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) lines.push_back(out.substr(start, end - start));
  }
  // An empty result here makes SymbolizeImageAddress try FromDwarf.
  if (lines.size() < 2 || lines[lines.size() - 2] == "??") return "";
  std::string where = lines[lines.size() - 1];
  // file:line:column -> file:line
  const size_t column = where.rfind(':');
  // Cuts only when there are two colons or more: a.c:12:5 becomes a.c:12, while a.c:12 stays
  // whole.
  if (column != std::string::npos && where.find(':') != column) where.erase(column);
  return lines[lines.size() - 2] + (where.rfind("??", 0) == 0 ? "" : " (" + where + ")");
}

// llvm-dwarfdump --lookup: the subprogram's name and the line, from the
// DWARF alone.
std::string FromDwarf(const std::string& file, UINT64 address) {
  char hex[32];
  std::snprintf(hex, sizeof(hex), "0x%llx", static_cast<unsigned long long>(address));
  const std::string out = Run(std::string("llvm-dwarfdump --lookup=") + hex + " " + Quoted(file));
  std::smatch name, line;
  // The lazy group steps over whole attribute lines to the nearest DW_AT_name after the first
  // subprogram tag.
  static const std::regex kSubprogram(R"re(DW_TAG_subprogram\n(?:[^\n]*\n)*?\s+DW_AT_name\s+\("([^"]+)"\))re");
  static const std::regex kLine(R"(Line info: file '([^']+)', line (\d+))");
  if (!std::regex_search(out, name, kSubprogram)) return "";
  std::string text = name[1];
  if (std::regex_search(out, line, kLine)) text += " (" + line[1].str() + ":" + line[2].str() + ")";
  return text;
}

}  // namespace

std::vector<std::string> ImageSymbolFolders() {
  std::vector<std::string> folders;
  const char* list = std::getenv("FW_IMAGE_SYMBOLS");
  std::string text = list != nullptr ? list : FW_IMAGE_DEBUG_DIRS;
  size_t start = 0;
  // Empty parts are dropped: "/a::/b" gives /a and /b. The last part has no colon after it, so its
  // end is set to the text's size.
  for (size_t end; start <= text.size(); start = end + 1) {
    end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) folders.push_back(text.substr(start, end - start));
  }
  return folders;
}

// `base` must be 0 or point to 4096 readable bytes, since the headers are read straight from
// memory. The first match wins, by folder order and then by file name.
std::string DebugFileOfLoadedImage(UINT64 base) {
  ImageIdentity loaded;
  if (base == 0 || !Identify(reinterpret_cast<const UINT8*>(base), 4096, &loaded)) return "";
  for (const std::string& folder : ImageSymbolFolders()) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".efi") == 0) names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes the choice repeatable when several files match.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      ImageIdentity file;
      const std::string path = folder + "/" + name;
      if (IdentifyFile(path, &file) && SameImage(loaded, file)) return path;
    }
  }
  return "";
}

std::string SymbolizeImageAddress(UINT64 base, UINT64 address) {
  const std::string file = DebugFileOfLoadedImage(base);
  if (file.empty() || address < base) return "";
  ImageIdentity id;
  if (!IdentifyFile(file, &id)) return "";
  // The tools expect addresses as linked. With base 0x7F000000, address 0x7F001234 and ImageBase
  // 0x140000000, the lookup is for 0x140001234.
  const UINT64 linked = id.ImageBase + (address - base);
  std::string where = FromSymbolizer(file, linked);
  if (where.empty()) where = FromDwarf(file, linked);
  return where;
}
