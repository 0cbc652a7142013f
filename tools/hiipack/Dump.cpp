/*
 * Prints a HII package list as indented text and counts the problems met on the way.
 * DumpPackageList checks the list header, walks the packages by their lengths and passes string
 * packages to Strings and form packages to Forms. Both append to the same output and add to the
 * same problem counter. Each walker trusts a length only after checking that it moves forward, as
 * a zero length would loop for ever, and gives up on its package when the structure breaks.
 */
#include "Dump.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "Guid.h"
#include "uefi/hii/Ifr.h"
#include "uefi/hii/StringPackage.h"

namespace hiipack {

namespace {

// Built from single bytes, lowest first, so `p` needs no alignment and the host's byte order does
// not matter.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return U16(p) | (static_cast<uint32_t>(U16(p + 2)) << 16); }

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

std::string GuidAt(const uint8_t* p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof guid);
  return fvbuild::FormatGuid(guid);
}

// UCS-2 text at p (unaligned) up to its NUL, as UTF-8 with escapes.
std::string Text(const uint8_t* p, const uint8_t* end, size_t* bytes) {
  // Sets `*bytes` to the space taken including the NUL, so "OK" gives 6, or to 0 if no NUL comes
  // before `end`. Callers use that 0 as the sign of cut-off text.
  std::string out;
  const uint8_t* q = p;
  for (; q + 1 < end; q += 2) {
    uint16_t c = U16(q);
    if (c == 0) break;
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
    else if (c < 0x20) out += "\\u" + Hex(c).substr(2);
    else if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) {
      // Two-byte UTF-8: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three-byte UTF-8: 0x20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  *bytes = q + 2 <= end ? static_cast<size_t>(q + 2 - p) : 0;
  return out;
}

// Walks the string blocks while keeping the running string id. In the switch, `continue` means the
// block was consumed, while `break` falls through to the message for unknown or cut-short blocks,
// which ends the walk because the next block's start is then unknown.
void Strings(const uint8_t* pkg, uint32_t length, std::string& out, int* problems) {
  if (length < kStringPackageFixedHeaderSize + 1) {
    out += "    (too short for a string package header)\n";
    ++*problems;
    return;
  }
  uint32_t infoOffset = U32(pkg + 8);
  // The language name is read up to its NUL but never beyond the package; the length check above
  // leaves it at least one byte.
  out += "    language " + std::string(reinterpret_cast<const char*>(pkg + 46), strnlen(reinterpret_cast<const char*>(pkg + 46), length - 46)) +
         ", language-name " + std::to_string(U16(pkg + 44)) + "\n";
  if (infoOffset > length) {
    out += "    (string blocks start past the package)\n";
    ++*problems;
    return;
  }
  const uint8_t* p = pkg + infoOffset;
  const uint8_t* end = pkg + length;
  // Ids are not stored but counted from 1, and skip blocks advance the count without a string. A
  // string, a skip of 3 and another string get the ids 1 and 5.
  unsigned id = 1;
  while (p < end) {
    uint8_t type = *p;
    size_t bytes = 0;
    switch (type) {
      case EFI_HII_SIBT_END: out += "    end\n"; return;
      case EFI_HII_SIBT_STRING_UCS2: {
        std::string text = Text(p + 1, end, &bytes);
        if (bytes == 0) break;
        out += "    " + std::to_string(id++) + " \"" + text + "\"\n";
        p += 1 + bytes;
        continue;
      }
      case EFI_HII_SIBT_SKIP1:
        if (p + 2 > end) break;
        out += "    (skip " + std::to_string(p[1]) + ")\n";
        id += p[1];
        p += 2;
        continue;
      case EFI_HII_SIBT_SKIP2:
        if (p + 3 > end) break;
        out += "    (skip " + std::to_string(U16(p + 1)) + ")\n";
        id += U16(p + 1);
        p += 3;
        continue;
      case EFI_HII_SIBT_DUPLICATE:
        if (p + 3 > end) break;
        // A duplicate uses up an id of its own and shows the id whose text it repeats.
        out += "    " + std::to_string(id++) + " = string " + std::to_string(U16(p + 1)) + "\n";
        p += 3;
        continue;
      case EFI_HII_SIBT_EXT1:
        // The block's length includes its 3 header bytes, so a smaller one is malformed, and 0
        // would never advance. The longer form below needs 4 for the same reason.
        if (p + 3 > end || p[2] < 3) break;
        out += "    (extension block, " + std::to_string(p[2]) + " bytes)\n";
        p += p[2];
        continue;
      case EFI_HII_SIBT_EXT2:
        if (p + 4 > end || U16(p + 2) < 4) break;
        out += "    (extension block, " + std::to_string(U16(p + 2)) + " bytes)\n";
        p += U16(p + 2);
        continue;
      default: break;
    }
    out += "    (block type " + Hex(type) + " at offset " + std::to_string(p - pkg) + " is unknown or cut short)\n";
    ++*problems;
    return;
  }
  out += "    (no end block)\n";
  ++*problems;
}

// Built once, on first use. The end opcode is named "}" to close the " {" that Forms prints after
// an opcode that opens a scope.
const std::map<uint8_t, const char*>& OpNames() {
  static const std::map<uint8_t, const char*> names = {
      {EFI_IFR_FORM_OP, "form"},         {EFI_IFR_SUBTITLE_OP, "subtitle"},   {EFI_IFR_TEXT_OP, "text"},
      {EFI_IFR_ONE_OF_OP, "oneof"},      {EFI_IFR_CHECKBOX_OP, "checkbox"},   {EFI_IFR_NUMERIC_OP, "numeric"},
      {EFI_IFR_PASSWORD_OP, "password"}, {EFI_IFR_ONE_OF_OPTION_OP, "option"}, {EFI_IFR_SUPPRESS_IF_OP, "suppressif"},
      {EFI_IFR_ACTION_OP, "action"},     {EFI_IFR_FORM_SET_OP, "formset"},    {EFI_IFR_REF_OP, "ref"},
      {EFI_IFR_EQ_ID_VAL_OP, "eq-id-val"}, {EFI_IFR_EQ_ID_ID_OP, "eq-id-id"}, {EFI_IFR_EQ_ID_VAL_LIST_OP, "eq-id-list"},
      {EFI_IFR_AND_OP, "and"},           {EFI_IFR_OR_OP, "or"},               {EFI_IFR_NOT_OP, "not"},
      {EFI_IFR_GRAY_OUT_IF_OP, "grayoutif"}, {EFI_IFR_STRING_OP, "string"},   {EFI_IFR_DISABLE_IF_OP, "disableif"},
      {EFI_IFR_VARSTORE_OP, "varstore"}, {EFI_IFR_VARSTORE_EFI_OP, "varstore-efi"}, {EFI_IFR_END_OP, "}"},
      {EFI_IFR_TRUE_OP, "true"},         {EFI_IFR_FALSE_OP, "false"},         {EFI_IFR_DEFAULT_OP, "default"},
      {EFI_IFR_DEFAULTSTORE_OP, "defaultstore"}, {EFI_IFR_GUID_OP, "guid"},  {EFI_IFR_ONE_OP, "one"},
      {EFI_IFR_ZERO_OP, "zero"},         {EFI_IFR_UINT8_OP, "uint8"},         {EFI_IFR_UINT16_OP, "uint16"},
      {EFI_IFR_QUESTION_REF1_OP, "question-ref"}, {EFI_IFR_EQUAL_OP, "equal"}, {EFI_IFR_FORM_MAP_OP, "form-map"},
  };
  return names;
}

// The keys of an opcode in the forms source syntax, where known.
std::string Keys(const uint8_t* op, uint8_t length) {
  // Shared by the question opcodes, whose common fields reach up to byte 12, hence the minimum of
  // 13. `extra` is worked out before the call, so callers guard their own bytes beyond that.
  auto q = [&](std::string extra) {
    if (length < 13) return std::string(" (short)");
    return " prompt=" + std::to_string(U16(op + 2)) + " help=" + std::to_string(U16(op + 4)) +
           " qid=" + std::to_string(U16(op + 6)) + " varid=" + Hex(U16(op + 8)) +
           " offset=" + std::to_string(U16(op + 10)) + " flags=" + Hex(op[12]) + extra;
  };
  switch (op[0]) {
    case EFI_IFR_FORM_SET_OP:
      return length >= 23 ? " guid=" + GuidAt(op + 2) + " title=" + std::to_string(U16(op + 18)) +
                                " help=" + std::to_string(U16(op + 20)) + " classes=" + std::to_string(op[22] & 3)
                          : " (short)";
    case EFI_IFR_FORM_OP:
      return length >= 6 ? " id=" + std::to_string(U16(op + 2)) + " title=" + std::to_string(U16(op + 4)) : " (short)";
    case EFI_IFR_GUID_OP: {
      if (length < 18) return " (short)";
      EFI_GUID guid;
      std::memcpy(&guid, op + 2, sizeof guid);
      // Length 21 is 2 header bytes, a 16-byte GUID, 1 byte of kind and a 2-byte number. Other
      // lengths fall back to the plain GUID form.
      if (fvbuild::SameGuid(guid, IfrExtendOpGuid) && length == 21) {
        const char* kind = op[18] == IfrExtendOpLabel ? "label number=" : op[18] == IfrExtendOpClass ? "class value="
                           : op[18] == IfrExtendOpSubclass ? "subclass value=" : "extension value=";
        return std::string(" (") + kind + Hex(U16(op + 19)) + ")";
      }
      return " guid=" + GuidAt(op + 2) + " data=" + std::to_string(length - 18) + " bytes";
    }
    case EFI_IFR_SUBTITLE_OP:
    case EFI_IFR_TEXT_OP:
      return length >= 6 ? " prompt=" + std::to_string(U16(op + 2)) + " help=" + std::to_string(U16(op + 4)) +
                               (op[0] == EFI_IFR_TEXT_OP && length >= 8 ? " text=" + std::to_string(U16(op + 6)) : "")
                         : " (short)";
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP:
      // The low two bits are a power of two: 0, 1, 2, 3 mean 1, 2, 4, 8 bytes.
      return q(length >= 14 ? " size=" + std::to_string(1u << (op[13] & 3)) : "");
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_STRING_OP:
    case EFI_IFR_PASSWORD_OP:
    case EFI_IFR_ACTION_OP: return q("");
    case EFI_IFR_REF_OP: return q(length >= 15 ? " form=" + std::to_string(U16(op + 13)) : "");
    case EFI_IFR_ONE_OF_OPTION_OP:
      return length >= 7 ? " text=" + std::to_string(U16(op + 2)) + " flags=" + Hex(op[4]) + " value=" + Hex(op[6])
                         : " (short)";
    case EFI_IFR_EQ_ID_VAL_OP:
      return length >= 6 ? " qid=" + std::to_string(U16(op + 2)) + " value=" + std::to_string(U16(op + 4)) : " (short)";
    case EFI_IFR_DEFAULTSTORE_OP:
      return length >= 6 ? " id=" + std::to_string(U16(op + 4)) + " name=" + std::to_string(U16(op + 2)) : " (short)";
    case EFI_IFR_VARSTORE_OP:
      // The name fills the rest of the opcode, so strnlen is bounded by the opcode's length in
      // case there is no NUL.
      return length >= 23 ? " guid=" + GuidAt(op + 2) + " id=" + Hex(U16(op + 18)) + " size=" + std::to_string(U16(op + 20)) +
                                " name=" + std::string(reinterpret_cast<const char*>(op + 22), strnlen(reinterpret_cast<const char*>(op + 22), length - 22))
                          : " (short)";
    default: return "";
  }
}

// Prints one line per opcode, starting after the 4-byte package header. `depth` follows the open
// scopes and sets the indentation; a bad length ends the walk, since the next opcode cannot be
// found.
void Forms(const uint8_t* pkg, uint32_t length, std::string& out, int* problems) {
  int depth = 0;
  for (uint32_t at = 4; at < length;) {
    const uint8_t* op = pkg + at;
    // The length sits in the opcode's two-byte header, so it is read only if both bytes are inside
    // the package. 0 stands for a cut header and fails the next test.
    uint8_t opLength = at + 2 <= length ? IfrOpLength(op) : 0;
    if (opLength < 2 || at + opLength > length) {
      out += "    (opcode at offset " + std::to_string(at) + " has a bad length)\n";
      ++*problems;
      return;
    }
    // Lowered before printing, so the "}" lines up with the opcode that opened the scope. An end
    // without an open scope leaves the depth at 0.
    if (op[0] == EFI_IFR_END_OP && depth > 0) --depth;
    auto name = OpNames().find(op[0]);
    out += std::string(4 + 2 * depth, ' ') + (name != OpNames().end() ? name->second : "opcode " + Hex(op[0])) +
           Keys(op, opLength) + (IfrOpScope(op) ? " {" : "") + "   [" + std::to_string(opLength) + " bytes]\n";
    if (IfrOpScope(op)) ++depth;
    at += opLength;
  }
  if (depth != 0) {
    out += "    (" + std::to_string(depth) + " scopes not closed)\n";
    ++*problems;
  }
}

}  // namespace

// `problems` must not be null; it is reset here and then counts across the list and its packages.
// The list header is a 16-byte GUID and a 4-byte total length.
std::string DumpPackageList(const std::vector<uint8_t>& list, int* problems) {
  *problems = 0;
  std::string out;
  if (list.size() < 20) {
    ++*problems;
    return "(shorter than a package list header)\n";
  }
  uint32_t total = U32(&list[16]);
  out += "package list " + GuidAt(list.data()) + ", " + std::to_string(total) + " bytes\n";
  if (total != list.size()) {
    out += "(the header says " + std::to_string(total) + " bytes; the file has " + std::to_string(list.size()) + ")\n";
    ++*problems;
  }
  // When header and file disagree, the smaller size bounds the walk, so neither bytes past the
  // file nor bytes past the stated list are read.
  size_t limit = std::min<size_t>(total, list.size());
  for (size_t at = 20; at < limit;) {
    if (at + 4 > limit) {
      out += "(a package header is cut at offset " + std::to_string(at) + ")\n";
      ++*problems;
      break;
    }
    uint32_t length = HiiPackageLength(&list[at]);
    uint8_t type = HiiPackageType(&list[at]);
    // A length below 4 would not even cover the package header, and 0 would repeat the same
    // package for ever.
    if (length < 4 || at + length > limit) {
      out += "(package at offset " + std::to_string(at) + " has a bad length " + std::to_string(length) + ")\n";
      ++*problems;
      break;
    }
    const char* names[] = {"all", "guid", "forms", "3", "strings", "fonts", "images", "simple fonts", "device path",
                           "keyboard layout", "animations"};
    // `type < 11` matches the number of names above; keep the two in step when adding one.
    std::string kind = type == EFI_HII_PACKAGE_END ? "end" : type < 11 ? names[type] : Hex(type);
    out += "  " + kind + " package at offset " + std::to_string(at) + ", " + std::to_string(length) + " bytes\n";
    if (type == EFI_HII_PACKAGE_STRINGS) Strings(&list[at], length, out, problems);
    if (type == EFI_HII_PACKAGE_FORMS) Forms(&list[at], length, out, problems);
    if (type == EFI_HII_PACKAGE_END) {
      // The end package must be the last thing within the limit. The walk stops at it either way.
      if (at + length != limit) {
        out += "(bytes follow the end package)\n";
        ++*problems;
      }
      return out;
    }
    at += length;
  }
  // Also reached after a `break` above, so a list cut in the middle counts both the cut and the
  // missing end.
  out += "(no end package)\n";
  ++*problems;
  return out;
}

}  // namespace hiipack
