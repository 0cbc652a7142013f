/*
 * Joins compiled packages into a package list and can wrap that list in a Windows resource file.
 * BuildFromFiles drives the work: it compiles the forms files, then the strings files, and hands
 * the finished packages to BuildPackageList, which adds the list header and the end package.
 * BuildHiiResource is a separate step on the finished bytes and does not look inside them.
 */
#include "PackageList.h"

#include <fstream>
#include <set>
#include <sstream>

#include "Forms.h"
#include "Strings.h"
#include "uefi/hii/HiiPackage.h"

namespace hiipack {

std::vector<uint8_t> BuildPackageList(const EFI_GUID& guid, const std::vector<std::vector<uint8_t>>& packages) {
  std::vector<uint8_t> out;
  PutGuid(out, guid);
  // Room for the total length, which is known only after the end package has been added.
  Put32(out, 0);
  for (const auto& package : packages) out.insert(out.end(), package.begin(), package.end());
  // The end package is just a header: length 4 in the low 24 bits, the type in the top byte.
  Put32(out, 4u | (static_cast<uint32_t>(EFI_HII_PACKAGE_END) << 24));
  if (out.size() > UINT32_MAX) throw SourceError("package list longer than 4 GiB");
  auto length = static_cast<uint32_t>(out.size());
  // The length sits after the 16-byte GUID, low byte first. Without packages the list is 16 + 4 +
  // 4 = 24 bytes, so 18 00 00 00.
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(length >> (8 * i));
  return out;
}

std::vector<uint8_t> BuildHiiResource(const std::vector<uint8_t>& data) {
  // A .res file is a sequence of DWORD-aligned entries, each a header
  // (data size, header size, type, name, data version, memory flags,
  // language, version, characteristics) followed by the data; the first
  // entry is an empty one that marks the file as 32-bit resources.
  auto entry = [](std::vector<uint8_t>& out, const std::vector<uint8_t>& typeAndName, const std::vector<uint8_t>& body,
                  uint16_t memoryFlags) {
    // 8 bytes for the two sizes and 16 for the fixed fields after the name. The empty entry gives
    // 8 + 8 + 16 = 32, the HII entry 8 + 12 + 16 = 36.
    uint32_t headerSize = static_cast<uint32_t>(8 + typeAndName.size() + 16);
    // The size without the padding that follows the body.
    Put32(out, static_cast<uint32_t>(body.size()));
    Put32(out, headerSize);
    out.insert(out.end(), typeAndName.begin(), typeAndName.end());
    Put32(out, 0);            // data version
    Put16(out, memoryFlags);  // moveable | pure | discardable for data
    Put16(out, 0);            // language neutral
    Put32(out, 0);            // version
    Put32(out, 0);            // characteristics
    out.insert(out.end(), body.begin(), body.end());
    while (out.size() % 4) out.push_back(0);
  };
  std::vector<uint8_t> out;
  std::vector<uint8_t> empty = {0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  entry(out, empty, {}, 0);
  std::vector<uint8_t> typeAndName;
  for (char16_t c : std::u16string(u"HII")) Put16(typeAndName, static_cast<uint16_t>(c));
  Put16(typeAndName, 0);
  Put16(typeAndName, 0xFFFF);  // name: ordinal 1
  Put16(typeAndName, 1);
  while (typeAndName.size() % 4) typeAndName.push_back(0);
  entry(out, typeAndName, data, 0x0030);
  return out;
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SourceError(path + ": cannot be read");
  std::ostringstream text;
  // For an empty file this sets the fail bit of text, not of the result: the function returns an
  // empty string.
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<uint8_t> BuildFromFiles(const BuildInputs& inputs) {
  std::vector<std::vector<uint8_t>> packages;
  for (const auto& path : inputs.FormsFiles) packages.push_back(CompileForms(ReadFile(path), path));
  std::set<std::string> languages;
  for (const auto& path : inputs.StringsFiles) {
    auto source = ParseStringSource(ReadFile(path), path);
    // The insert fails if the language code was seen before, compared as exact text.
    if (!languages.insert(source.Language).second) {
      throw SourceError(path + ": language " + source.Language + " is already given by another strings file");
    }
    auto package = EncodeStringPackage(source);
    if (package.size() > kHiiPackageMaxLength) throw SourceError(path + ": string package longer than 16 MiB");
    packages.push_back(std::move(package));
  }
  return BuildPackageList(inputs.Guid, packages);
}

}  // namespace hiipack
