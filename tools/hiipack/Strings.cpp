/*
 * Reads a string source text into a StringSource and encodes that as a binary HII string package.
 * Parsing goes line by line through Tokenize; a string's text is then unquoted, which resolves
 * escapes into UTF-8, and converted to UCS-2. The language has to be set before other entries, and
 * strings land in a map ordered by id. The encoder depends on that order, because blocks carry no
 * ids: a reader counts them from 1, and skip blocks stand in for unused ids.
 */
#include "Strings.h"

#include "uefi/hii/StringPackage.h"

namespace hiipack {

namespace {

// Expects a token as Tokenize leaves it, with outer quotes and escapes intact, and returns UTF-8.
std::string Unquote(const Location& at, const std::string& token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    Fail(at, "expected a double-quoted text, found '" + token + "'");
  }
  std::string out;
  for (size_t i = 1; i + 1 < token.size(); ++i) {
    char c = token[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    char e = token[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'u': {
        if (i + 4 >= token.size()) Fail(at, "\\u needs four hex digits");
        // The added 0x makes ParseNumber read hexadecimal. If only three digits stand before the
        // closing quote, that quote lands in the substring and is refused as a digit.
        uint32_t cp = static_cast<uint32_t>(ParseNumber(at, "0x" + token.substr(i + 1, 4), 0xFFFF, "\\u escape"));
        // Zero is refused because a zero unit ends the string in the package.
        if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) Fail(at, "\\u escape names NUL or a surrogate");
        i += 4;
        // Re-encode as UTF-8 so the whole text goes through one decoder.
        if (cp < 0x80) {
          out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        break;
      }
      default: Fail(at, std::string("unknown escape \\") + e);
    }
  }
  return out;
}

bool ValidLanguage(const std::string& code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    // ';' separates the primary language from secondary ones.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ';';
    if (!ok) return false;
  }
  return code.front() != '-' && code.back() != '-' && code.front() != ';' && code.back() != ';';
}

}  // namespace

StringSource ParseStringSource(const std::string& text, const std::string& fileName) {
  StringSource source;
  Location at{fileName, 0};
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++at.Line;
    auto tokens = Tokenize(at, std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (tokens.empty()) continue;
    if (tokens[0] == "language") {
      if (tokens.size() != 2) Fail(at, "usage: language CODE");
      // An empty Language doubles as the "not set yet" mark, which works because ValidLanguage
      // refuses an empty code.
      if (!source.Language.empty()) Fail(at, "the language is already set; one language per file");
      if (!ValidLanguage(tokens[1])) Fail(at, "'" + tokens[1] + "' is not a language code such as en-US");
      source.Language = tokens[1];
      continue;
    }
    if (source.Language.empty()) Fail(at, "the file must start with 'language CODE'");
    if (tokens[0] == "language-name") {
      if (tokens.size() != 2) Fail(at, "usage: language-name STRING-ID");
      source.LanguageName = static_cast<uint16_t>(ParseNumber(at, tokens[1], 0xFFFF, "language-name"));
      continue;
    }
    if (tokens.size() != 2) Fail(at, "expected: STRING-ID \"text\"");
    auto id = static_cast<uint16_t>(ParseNumber(at, tokens[0], 0xFFFF, "string id"));
    if (id == 0) Fail(at, "string id 0 is not a string (ids start at 1)");
    if (source.Strings.count(id)) Fail(at, "string id " + std::to_string(id) + " is defined twice");
    source.Strings[id] = Utf8ToUcs2(at, Unquote(at, tokens[1]));
  }
  if (source.Language.empty()) Fail(Location{fileName, at.Line}, "no 'language CODE' line");
  return source;
}

std::vector<uint8_t> EncodeStringPackage(const StringSource& source) {
  std::vector<uint8_t> out(kStringPackageFixedHeaderSize, 0);
  out.insert(out.end(), source.Language.begin(), source.Language.end());
  out.push_back(0);
  // Taken once the language code and its ending zero are in place, so the header size covers both;
  // en-US adds six bytes to the fixed part.
  const auto hdrSize = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(hdrSize >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(hdrSize >> (8 * i));  // blocks start right after the header
  }
  out[44] = static_cast<uint8_t>(source.LanguageName);
  out[45] = static_cast<uint8_t>(source.LanguageName >> 8);

  uint32_t next = 1;
  for (const auto& [id, text] : source.Strings) {
    // Ids must start at 1 and ascend, or this unsigned subtraction wraps. After id 1 next is 2, so
    // id 3 gives a gap of 1 and a skip block holding 1.
    uint32_t gap = id - next;
    while (gap > 0) {
      if (gap <= 0xFF) {
        Put8(out, EFI_HII_SIBT_SKIP1);
        Put8(out, static_cast<uint8_t>(gap));
        gap = 0;
      } else {
        // Ids from 1 to 65535 leave a gap of at most 65534, so one block covers it; a gap of 998
        // takes a single SKIP2.
        uint16_t chunk = static_cast<uint16_t>(gap > 0xFFFF ? 0xFFFF : gap);
        Put8(out, EFI_HII_SIBT_SKIP2);
        Put16(out, chunk);
        gap -= chunk;
      }
    }
    Put8(out, EFI_HII_SIBT_STRING_UCS2);
    for (char16_t c : text) Put16(out, static_cast<uint16_t>(c));
    Put16(out, 0);
    // Kept in 32 bits so that id 65535 does not wrap next to 0.
    next = static_cast<uint32_t>(id) + 1;
  }
  Put8(out, EFI_HII_SIBT_END);
  // Comes last because the package header takes the finished total size.
  SetHiiPackageHeader(out.data(), static_cast<UINT32>(out.size()), EFI_HII_PACKAGE_STRINGS);
  return out;
}

}  // namespace hiipack
