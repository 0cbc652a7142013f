/*
 * Cuts source lines into tokens, turns tokens into checked values and appends binary fields to a
 * byte buffer. Tokens keep their quotes and escapes, so a caller still has to unquote a text
 * before decoding it. Refused input ends in Fail, which throws SourceError, so a value that is
 * returned has passed its checks. The wider integer writers are built from the narrower ones,
 * which keeps a single byte order for the integer fields.
 */
#include "Source.h"

#include "Guid.h"

namespace hiipack {

void Fail(const Location& at, const std::string& message) {
  throw SourceError(at.File + ":" + std::to_string(at.Line) + ": " + message);
}

uint64_t ParseNumber(const Location& at, std::string_view text, uint64_t max, std::string_view what) {
  uint64_t value = 0;
  // A bare "0x" is too short to count as hexadecimal, so the loop refuses it at the x.
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string_view digits = hex ? text.substr(2) : text;
  if (digits.empty()) Fail(at, std::string(what) + ": expected a number, found '" + std::string(text) + "'");
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      Fail(at, std::string(what) + ": '" + std::string(text) + "' is not a decimal or 0x-hexadecimal number");
    }
    uint64_t base = hex ? 16 : 10;
    // Tested before multiplying, because a wrapped value could slip under max. In decimal,
    // 1844674407370955161 may still take a final 5 but not a 6.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) Fail(at, std::string(what) + ": number too large");
    value = value * base + static_cast<uint64_t>(d);
  }
  if (value > max) {
    Fail(at, std::string(what) + ": " + std::string(text) + " is above the largest value " + std::to_string(max));
  }
  return value;
}

EFI_GUID ParseGuid(const Location& at, std::string_view text) {
  auto guid = fvbuild::ParseGuidText(text);
  if (!guid) Fail(at, "'" + std::string(text) + "' is not a GUID (8-4-4-4-12 hex digits)");
  return *guid;
}

std::u16string Utf8ToUcs2(const Location& at, std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t n;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1Fu;
      n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0Fu;
      n = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      Fail(at, "character outside the basic multilingual plane; UCS-2 strings cannot hold it");
    } else {
      Fail(at, "invalid UTF-8 byte");
    }
    if (i + n > text.size()) Fail(at, "truncated UTF-8 sequence");
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<uint8_t>(text[i + k]);
      if ((b & 0xC0) != 0x80) Fail(at, "invalid UTF-8 sequence");
      // Each continuation byte adds six low bits: E2 82 AC goes through 0x2 and 0x82 to 0x20AC.
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Only the shortest form is accepted: C0 80 would decode to 0, which has to be written as one
    // byte.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800)) Fail(at, "overlong UTF-8 sequence");
    if (cp >= 0xD800 && cp <= 0xDFFF) Fail(at, "UTF-8 encodes a surrogate");
    out.push_back(static_cast<char16_t>(cp));
    i += n;
  }
  return out;
}

std::vector<std::string> Tokenize(const Location& at, std::string_view line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string token;
    bool quoted = false;
    while (i < line.size()) {
      c = line[i];
      if (!quoted && (c == ' ' || c == '\t' || c == '\r')) break;
      if (c == '"') quoted = !quoted;
      // The backslash and its partner are copied as a pair, so \" does not close the text; Unquote
      // resolves the escape later. A backslash ending the line has no partner, leaves the quote
      // open and fails below.
      if (quoted && c == '\\' && i + 1 < line.size()) {
        token.push_back(c);
        token.push_back(line[++i]);
        ++i;
        continue;
      }
      token.push_back(c);
      ++i;
    }
    if (quoted) Fail(at, "unterminated quoted text");
    tokens.push_back(std::move(token));
  }
  return tokens;
}

void Put8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
// The first three fields are integers and go out low byte first; Data4 is a byte array and keeps
// its order.
void PutGuid(std::vector<uint8_t>& out, const EFI_GUID& guid) {
  Put32(out, guid.Data1);
  Put16(out, guid.Data2);
  Put16(out, guid.Data3);
  for (uint8_t b : guid.Data4) out.push_back(b);
}

}  // namespace hiipack
