/*
 * Turns a line-based token description into specs, lays them out as a binary token database with a
 * name table, and dumps such binaries back to text. ParseTokenDescription splits each line into
 * words and hands `token` lines to ParseToken; BuildTokens then fixes the offsets first and writes
 * the bytes second. The dump functions take lengths and offsets from the data itself, so they
 * check ranges and collect problems instead of failing. Builder and dumper rely on the same order
 * of size pairs and fields, so a layout change has to be made in both.
 */
#include "Tokens.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Guid.h"
#include "Words.h"
#include "token/TokenDatabase.h"

namespace fvbuild {

namespace {

// Base 0 lets strtoull choose the base from the prefix: 0x1F gives 31 and 010 gives 8. The whole
// word must be used up, so 7x fails.
uint64_t Number(const std::string& text, const Location& where, const char* what) {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps, turning -1 into the largest 64-bit value, so '-' is
  // refused by hand. errno is cleared above because a successful call does not reset it; it
  // reports values past 64 bits.
  if (text.empty() || *end != 0 || errno != 0 || text[0] == '-') {
    Fail(where, "'" + text + "' is not a number for " + what + "; write for example 7 or 0x1F");
  }
  return value;
}

struct TypeName {
  const char* word;
  TokenType type;
  unsigned fixedSize;  // 0: variable (size-table pair)
  // ORed into the table entry as it stands, so it must already sit in its final bit position.
  uint32_t kind;
};
constexpr TypeName kTypes[] = {
    {"u8", TokenType::U8, 1, kTokenKindValue},       {"u16", TokenType::U16, 2, kTokenKindValue},
    {"u32", TokenType::U32, 4, kTokenKindValue},     {"u64", TokenType::U64, 8, kTokenKindValue},
    {"buffer", TokenType::Buffer, 0, kTokenKindValue}, {"string", TokenType::String, 0, kTokenKindString},
    {"hii", TokenType::Hii, 0, kTokenKindHii},       {"vpd", TokenType::Vpd, 0, kTokenKindVpd},
    {"hii-string", TokenType::HiiString, 0, kTokenKindHiiString},
};

// Every TokenType has a row, so the fallback matters only if a type is added without one; it would
// then be laid out as u8.
const TypeName& TypeOf(TokenType type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return t;
  }
  return kTypes[0];
}

// Joins the words from `from` up to, not including, `to` before cutting pairs, so `12 34`, `1234`
// and `1 234` all give the bytes 12 34. No words give an empty value.
Bytes HexBytes(const std::vector<Word>& words, size_t from, size_t to, const Location& where) {
  std::string digits;
  for (size_t i = from; i < to; ++i) digits += words[i].text;
  if (digits.size() % 2 != 0) Fail(where, "`hex` needs an even number of hex digits");
  Bytes out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Tested before stoul, which would accept a sign as in `+1` and would report bad digits with
    // an exception that lacks the location.
    if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
      Fail(where, "'" + digits.substr(i, 2) + "' in `hex` is not a hex byte");
    }
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Takes the first five words by position, strips flags from the end and reads what is left between
// as the value, in the form the type asks for.
TokenSpec ParseToken(const std::vector<Word>& words, const Location& where) {
  if (words.size() < 5) Fail(where, "write `token NUMBER SPACE NAME TYPE ...`; see fvbuild --help");
  TokenSpec token;
  token.where = where;
  token.number = static_cast<uint32_t>(Number(words[1].text, where, "the token number"));
  if (token.number == 0 || token.number > 0xFFFF) Fail(where, "token numbers run from 1 to 65535");
  token.space = words[2].text;
  token.name = words[3].text;
  const TypeName* type = nullptr;
  for (const TypeName& t : kTypes) {
    if (words[4].text == t.word) type = &t;
  }
  // `type` is dereferenced right after this, so Fail must not return.
  if (type == nullptr) {
    Fail(where, "'" + words[4].text + "' is not a token type; use u8, u16, u32, u64, buffer, string, hii, vpd or "
                                      "hii-string");
  }
  token.type = type->type;
  // Flags close the line.
  size_t end = words.size();
  // Flags can come in either order. A quoted word is not a flag, so `text "zero"` keeps its text,
  // and `end > 5` stops the loop before it eats the type word.
  while (end > 5 && !words[end - 1].quoted && (words[end - 1].text == "zero" || words[end - 1].text == "unnamed")) {
    if (words[end - 1].text == "zero") token.zeroInit = true;
    if (words[end - 1].text == "unnamed") token.named = false;
    --end;
  }
  size_t next = 5;
  if (type->fixedSize != 0) {
    if (end != 6) Fail(where, std::string("write `token N SPACE NAME ") + type->word + " VALUE`");
    uint64_t value = Number(words[5].text, where, "the value");
    // The size test comes first because shifting a 64-bit number by 64 is undefined. For u8, 0x1FF
    // >> 8 is 1 and fails, while 0xFF >> 8 is 0 and passes.
    if (type->fixedSize < 8 && value >> (8 * type->fixedSize) != 0) {
      Fail(where, "the value does not fit in " + std::to_string(type->fixedSize) + " bytes");
    }
    // Lowest byte first: a u16 of 0x1234 is kept as 34 12.
    for (unsigned i = 0; i < type->fixedSize; ++i) token.value.push_back(static_cast<uint8_t>(value >> (8 * i)));
  } else {
    if (next < end) token.maxSize = static_cast<uint16_t>(Number(words[next++].text, where, "the maximum size"));
    if (token.type == TokenType::String) {
      // The count is tested first, so words[next] is read only when exactly one word remains.
      if (next + 1 != end || !words[next].quoted) Fail(where, "write `token N SPACE NAME string MAX \"TEXT\"`");
      token.value.assign(words[next].text.begin(), words[next].text.end());
      // The terminating zero counts towards the size: "OK" takes 3 bytes and needs a maximum of at
      // least 3.
      token.value.push_back(0);
      if (token.zeroInit) Fail(where, "a string token cannot be zero-initialised: its slot holds the string's offset");
    } else if (token.type == TokenType::Buffer) {
      if (next < end && words[next].text == "hex") {
        token.value = HexBytes(words, next + 1, end, where);
      } else if (next < end && words[next].text == "text" && next + 2 == end) {
        // No terminating zero here, unlike a string token: `text "OK"` is 2 bytes.
        token.value.assign(words[next + 1].text.begin(), words[next + 1].text.end());
      } else if (next != end) {
        Fail(where, "write `token N SPACE NAME buffer MAX [hex DIGITS | text \"...\"]`");
      }
    } else if (next != end) {
      Fail(where, std::string("a ") + type->word + " token has its value elsewhere; write only its maximum size");
    }
    if (token.value.size() > token.maxSize) {
      Fail(where, "the value is " + std::to_string(token.value.size()) + " bytes, more than the maximum " +
                      std::to_string(token.maxSize));
    }
  }
  // Only the length of the zero part is kept, so a nonzero value would be lost. An empty buffer
  // value passes.
  if (token.zeroInit && std::any_of(token.value.begin(), token.value.end(), [](uint8_t b) { return b != 0; })) {
    Fail(where, "a zero-initialised token must have the value 0");
  }
  return token;
}

// Writes in place, lowest byte first. `out` must already reach `at` + 4, as nothing is grown or
// checked.
void Put32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put16(Bytes& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}
// Copies instead of casting the pointer, since `at` may have any alignment. The caller makes sure
// that 4 bytes are readable.
uint32_t Get32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}
uint64_t Get64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}
// Rounds up to a multiple of `alignment`, which must not be 0: 13 to 8 gives 20 / 8 * 8 = 16, and
// 16 stays 16.
size_t Align(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Ends at the first zero byte or at `size`, so it suits padded fields with or without a
// terminator. Non-printing bytes appear as unpadded hex: 0x07 becomes \x7.
std::string Printable(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size && data[i] != 0; ++i) {
    char c = static_cast<char>(data[i]);
    text += std::isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "\\x" + Hex(data[i]).substr(2);
  }
  return text;
}

std::string HexRun(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%02x", data[i]);
    text += (i ? " " : "") + std::string(byte);
  }
  return text;
}

}  // namespace

// Blank and comment lines are counted too, so errors name the real line. A second `selector`
// replaces the first; tokens and names are kept in the order written, and gaps or duplicates in
// the numbering are left for BuildTokens to find.
TokenDatabaseSpec ParseTokenDescription(std::string_view text, const std::string& path) {
  TokenDatabaseSpec description;
  int number = 0;
  size_t start = 0;
  // `<=` gives the text after the last newline its turn even when empty; `start` then moves past
  // text.size() and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    Location where{path, number};
    std::vector<Word> words = SplitWords(text.substr(start, end - start), where);
    start = end + 1;
    if (words.empty()) continue;
    const std::string& key = words[0].text;
    if (key == "selector") {
      if (words.size() != 2) Fail(where, "write `selector NUMBER`");
      description.selector = Number(words[1].text, where, "the selector");
    } else if (key == "token") {
      description.tokens.push_back(ParseToken(words, where));
    } else if (key == "name") {
      if (words.size() != 4) Fail(where, "write `name NUMBER SPACE NAME`");
      uint64_t token = Number(words[1].text, where, "the token number");
      // Checked before the cast to 16 bits. Unlike on a `token` line, 0 is allowed.
      if (token > 0xFFFF) Fail(where, "name-table token numbers are 16 bits");
      description.extraNames.push_back({static_cast<uint16_t>(token), words[2].text, words[3].text});
    } else {
      Fail(where, "'" + key + "' is not a statement of a token description; use selector, token or name");
    }
  }
  return description;
}

// Binary mode keeps a carriage return at the end of a line; SplitWords treats it as white space.
TokenDatabaseSpec LoadTokenDescription(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read token description '" + path + "'; check the path");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseTokenDescription(text, path);
}

// Walks the tokens in number order twice over: first to give each value, string and
// zero-initialised slot its offset, then to write entries, sizes and bytes into a buffer of the
// final size. The result is cut at initLength, with the rest reported as a length.
BuiltTokens BuildTokens(const TokenDatabaseSpec& description) {
  std::vector<const TokenSpec*> tokens;
  for (const TokenSpec& token : description.tokens) tokens.push_back(&token);
  // An entry's position in the table is its token number, hence the sort. Being stable, it keeps
  // equal numbers in file order, so the later duplicate is the one reported.
  std::stable_sort(tokens.begin(), tokens.end(), [](const TokenSpec* a, const TokenSpec* b) { return a->number < b->number; });
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Gaps and duplicates both show up as a mismatch with the position: 1, 2, 2 fails at index 2,
    // where 3 is due, and 1, 3 fails at index 1.
    if (tokens[i]->number != i + 1) {
      Fail(tokens[i]->where, "token " + std::to_string(tokens[i]->number) + ": tokens must be numbered 1 to " +
                                 std::to_string(tokens.size()) + ", each once");
    }
  }
  const size_t count = tokens.size();
  size_t variableCount = 0;
  for (const TokenSpec* token : tokens) variableCount += TypeOf(token->type).fixedSize == 0 ? 1 : 0;

  // Header, token table, size table, then the values, strings and the
  // zero-initialised values.
  const size_t tableAt = kTokenHeaderSize;
  const size_t sizesAt = tableAt + 4 * count;
  size_t cursor = Align(sizesAt + 4 * variableCount, 8);
  std::vector<uint32_t> entries(count, 0);
  std::vector<size_t> valueAt(count, 0);
  // Reserves `size` bytes at the next aligned offset and moves the cursor past them. From cursor
  // 0x41, size 4 and alignment 4 give `at` 0x44 and cursor 0x48.
  auto place = [&](size_t& at, size_t size, size_t alignment) {
    at = Align(cursor, alignment);
    cursor = at + size;
  };
  for (size_t i = 0; i < count; ++i) {
    const TokenSpec& t = *tokens[i];
    const TypeName& type = TypeOf(t.type);
    // Kinds stored elsewhere need no room in this part. Zero-initialised values are placed by the
    // last of the three loops, once initLength is fixed.
    if (t.zeroInit || type.kind == kTokenKindHii || type.kind == kTokenKindVpd || type.kind == kTokenKindHiiString) {
      continue;
    }
    if (type.kind == kTokenKindString) {
      place(valueAt[i], 4, 4);  // the slot with the string's offset
    } else {
      // Fixed values are aligned to their own size, buffers to 8. A buffer gets its whole maximum,
      // not just its present bytes.
      place(valueAt[i], type.fixedSize ? type.fixedSize : t.maxSize, type.fixedSize ? type.fixedSize : 8);
    }
  }
  const size_t stringsAt = Align(cursor, 8);
  cursor = stringsAt;
  std::vector<size_t> stringAt(count, 0);
  for (size_t i = 0; i < count; ++i) {
    if (tokens[i]->type == TokenType::String) place(stringAt[i], tokens[i]->maxSize, 2);
  }
  // Offsets handed out after this are at least initLength, which is how DumpTokenDatabase
  // recognises a value of the zero part.
  const size_t initLength = Align(cursor, 8);
  cursor = initLength;
  for (size_t i = 0; i < count; ++i) {
    const TypeName& type = TypeOf(tokens[i]->type);
    if (tokens[i]->zeroInit) place(valueAt[i], type.fixedSize ? type.fixedSize : tokens[i]->maxSize, 8);
  }
  const size_t total = Align(cursor, 8);
  // The location shares a 32-bit entry with kind and size, so a wider offset would spill into
  // their bits.
  if (total > kTokenLocationMask) Fail({"<tokens>", 0}, "the database is too large for token locations");

  // Zero-filled, so padding, spare room up to a maximum and the zero part need no writes of their
  // own.
  Bytes db(total, 0);
  Put32(db, kTokenInitLengthOffset, static_cast<uint32_t>(initLength));
  for (int i = 0; i < 8; ++i) db[kTokenSelectorOffset + i] = static_cast<uint8_t>(description.selector >> (8 * i));
  Put32(db, kTokenZeroLengthOffset, static_cast<uint32_t>(total - initLength));
  Put32(db, kTokenTableOffset, static_cast<uint32_t>(tableAt));
  Put32(db, kTokenStringAreaOffset, static_cast<uint32_t>(stringsAt));
  Put32(db, kTokenSizeTableOffset, static_cast<uint32_t>(sizesAt));
  Put32(db, kTokenCountOffset, static_cast<uint32_t>(count));
  // Pairs carry no token number: a reader counts the variable-size tokens before the one it wants.
  // With u8, buffer, u32, string, the string owns the second pair.
  size_t pair = sizesAt;
  for (size_t i = 0; i < count; ++i) {
    const TokenSpec& t = *tokens[i];
    const TypeName& type = TypeOf(t.type);
    const uint32_t location = static_cast<uint32_t>(valueAt[i]);
    // A fixed size of 0 in the entry tells the reader to look in the size table.
    Put32(db, tableAt + 4 * i, type.kind | (type.fixedSize << kTokenSizeShift) | location);
    if (type.fixedSize == 0) {
      const bool elsewhere = type.kind != kTokenKindValue && type.kind != kTokenKindString;
      Put16(db, pair, t.maxSize);
      // Maximum first, then current size: "OK" with maximum 16 gives 16 and 3. For a value stored
      // elsewhere the maximum stands in for both.
      Put16(db, pair + 2, elsewhere ? t.maxSize : static_cast<uint16_t>(t.value.size()));
      pair += 4;
    }
    if (type.kind == kTokenKindString) {
      // The slot holds an offset from the start of the string area, not of the database, so the
      // first string gets 0.
      Put32(db, location, static_cast<uint32_t>(stringAt[i] - stringsAt));
      std::copy(t.value.begin(), t.value.end(), db.begin() + static_cast<std::ptrdiff_t>(stringAt[i]));
    } else if (type.kind == kTokenKindValue && !t.zeroInit) {
      std::copy(t.value.begin(), t.value.end(), db.begin() + static_cast<std::ptrdiff_t>(location));
    }
  }

  BuiltTokens built;
  built.database.assign(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(initLength));
  built.zeroLength = static_cast<uint32_t>(total - initLength);

  // Name table: both name fields as wide as the longest name plus its zero.
  std::vector<TokenNameSpec> names;
  for (const TokenSpec* t : tokens) {
    if (t->named) names.push_back({static_cast<uint16_t>(t->number), t->space, t->name});
  }
  // Extra entries follow the tokens' own and are not compared with them, so a number can be listed
  // twice.
  names.insert(names.end(), description.extraNames.begin(), description.extraNames.end());
  // Spaces `ab` and `abcd` give `first` = 5. Starting at 1 keeps both widths nonzero when there
  // are no entries.
  size_t first = 1, second = 1;
  for (const TokenNameSpec& n : names) {
    first = std::max(first, n.space.size() + 1);
    second = std::max(second, n.name.size() + 1);
  }
  Bytes& table = built.nameTable;
  // With widths 5 and 8 an entry takes 2 + 5 + 8 = 15 bytes. The zero fill ends and pads the names
  // copied in below.
  table.assign(kNameTableEntriesOffset + names.size() * (2 + first + second), 0);
  std::memcpy(table.data(), &TokenNameTableSubtypeGuid, sizeof(EFI_GUID));
  const uint64_t header[3] = {first, second, names.size()};
  // One copy writes three 64-bit fields, so the offsets of the second length and the count must
  // follow the first directly, in this order.
  std::memcpy(table.data() + kNameTableFirstLengthOffset, header, sizeof(header));
  size_t at = kNameTableEntriesOffset;
  for (const TokenNameSpec& n : names) {
    Put16(table, at, n.number);
    std::copy(n.space.begin(), n.space.end(), table.begin() + static_cast<std::ptrdiff_t>(at + 2));
    std::copy(n.name.begin(), n.name.end(), table.begin() + static_cast<std::ptrdiff_t>(at + 2 + first));
    at += 2 + first + second;
  }
  return built;
}

// The stored length must equal `size`, so a memory image with a non-empty zero part is not
// recognised. 4ull keeps the sum in 64 bits, where a huge count cannot wrap and pass.
bool LooksLikeTokenDatabase(const uint8_t* data, size_t size) {
  if (size < kTokenHeaderSize) return false;
  const uint64_t tableEnd = Get32(data + kTokenTableOffset) + 4ull * Get32(data + kTokenCountOffset);
  return Get32(data + kTokenInitLengthOffset) == size && tableEnd <= size;
}

bool LooksLikeTokenNameTable(const uint8_t* data, size_t size) {
  return size >= kNameTableEntriesOffset && std::memcmp(data, &TokenNameTableSubtypeGuid, sizeof(EFI_GUID)) == 0;
}

// A bad token is noted and skipped; only an entry outside the given bytes ends the walk.
std::string DumpTokenDatabase(const uint8_t* data, size_t size, bool* ok) {
  std::string out;
  std::vector<std::string> problems;
  if (size < kTokenHeaderSize) {
    problems.push_back(Hex(size) + " bytes cannot hold the " + Hex(kTokenHeaderSize) + "-byte header");
  } else {
    const uint32_t initLength = Get32(data + kTokenInitLengthOffset);
    const uint32_t zeroLength = Get32(data + kTokenZeroLengthOffset);
    const uint32_t table = Get32(data + kTokenTableOffset);
    const uint32_t strings = Get32(data + kTokenStringAreaOffset);
    const uint32_t sizes = Get32(data + kTokenSizeTableOffset);
    const uint32_t count = Get32(data + kTokenCountOffset);
    out += "token database, " + Hex(initLength) + " bytes stored + " + Hex(zeroLength) +
           " zero-initialised, selector " + Hex(Get64(data + kTokenSelectorOffset)) + ", " + std::to_string(count) +
           " tokens\n";
    // Bytes past the stored part are the zero part as it lives in memory.
    if (initLength > size) {
      problems.push_back("stored length " + Hex(initLength) + " is more than the " + Hex(size) + " bytes given");
    }
    // Bytes past those given are the zero-initialised part: they read as
    // zero (never materialised: the header's lengths are not trusted).
    const uint64_t total = std::max<uint64_t>(size, static_cast<uint64_t>(initLength) + zeroLength);
    // Avoids at + length, which could wrap with values taken from the data.
    auto inside = [&](uint64_t at, uint64_t length) { return at <= total && length <= total - at; };
    // Allocates the full `length`, so callers keep it small: 4 for a field, at most 64 for a
    // value.
    auto read = [&](uint64_t at, uint64_t length) {
      Bytes bytes(length, 0);
      for (uint64_t i = 0; i < length && at + i < size; ++i) bytes[i] = data[at + i];
      return bytes;
    };
    auto read32 = [&](uint64_t at) { return Get32(read(at, 4).data()); };
    uint32_t variable = 0;
    for (uint32_t token = 1; token <= count; ++token) {
      const uint64_t entryAt = table + 4ull * (token - 1);
      // The token table is part of what is stored, never of the zero part.
      if (entryAt > size || size - entryAt < 4) {
        problems.push_back("token " + std::to_string(token) + " and later: their entries lie outside the " +
                           Hex(size) + " bytes given");
        break;
      }
      const uint32_t entry = read32(entryAt);
      const uint32_t kind = TokenKind(entry), fixed = TokenFixedSize(entry);
      uint64_t at = TokenLocation(entry);
      std::string line = "  token " + std::to_string(token) + " ";
      uint32_t current = fixed, max = fixed;
      if (fixed == 0) {
        // Counted up before any check can skip the token, to stay in step with the pairs as
        // BuildTokens writes them.
        const uint64_t pairAt = sizes + 4ull * variable++;
        if (!inside(pairAt, 4)) {
          problems.push_back("token " + std::to_string(token) + ": its size-table pair lies outside the database");
          continue;
        }
        const uint32_t sizesPair = read32(pairAt);
        // The low half is the maximum, the high half the current size: 0x00030010 means 16 and 3.
        max = sizesPair & 0xFFFF;
        current = sizesPair >> 16;
      }
      if (kind == kTokenKindHii || kind == kTokenKindVpd || kind == kTokenKindHiiString) {
        out += line + (kind == kTokenKindHii ? "hii" : kind == kTokenKindVpd ? "vpd" : "hii-string") + " max " +
               std::to_string(max) + " (value stored elsewhere)\n";
        continue;
      }
      if (kind != kTokenKindValue && kind != kTokenKindString) {
        problems.push_back("token " + std::to_string(token) + ": unknown kind " + Hex(kind));
        continue;
      }
      if (kind == kTokenKindString) {
        if (!inside(at, 4)) {
          problems.push_back("token " + std::to_string(token) + ": its string slot lies outside the database");
          continue;
        }
        // From here on `at` is the text itself, no longer its slot.
        at = static_cast<uint64_t>(strings) + read32(at);
      }
      // Taking the larger size covers the reserved room as well as the present bytes, whichever
      // way round the pair has them.
      if (!inside(at, std::max(current, max))) {
        problems.push_back("token " + std::to_string(token) + ": its value lies outside the database");
        continue;
      }
      const char* part = at >= initLength ? " (zero part)" : "";
      // Long values are shown by their start.
      constexpr uint32_t kShown = 64;
      const Bytes bytes = read(at, std::max<uint32_t>(std::min(current, kShown), 8));
      const uint8_t* value = bytes.data();
      const std::string more = current > kShown ? " ..." : "";
      if (kind == kTokenKindString) {
        out += line + "string max " + std::to_string(max) + " current " + std::to_string(current) + " @" + Hex(at) +
               part + ": \"" + Printable(value, std::min(current, kShown)) + "\"" + more + "\n";
      } else if (fixed == 0) {
        out += line + "buffer max " + std::to_string(max) + " current " + std::to_string(current) + " @" + Hex(at) +
               part + ": " + HexRun(value, std::min(current, kShown)) + more + "\n";
      } else {
        uint64_t number = 0;
        // Lowest byte first: 34 12 gives 0x1234. `i < 8` keeps the shift below 64 whatever size
        // the entry claims.
        for (uint32_t i = 0; i < fixed && i < 8; ++i) number |= static_cast<uint64_t>(value[i]) << (8 * i);
        out += line + "u" + std::to_string(8 * fixed) + " @" + Hex(at) + part + ": " + Hex(number) + "\n";
      }
    }
  }
  if (!problems.empty()) {
    out += "problems: " + std::to_string(problems.size()) + "\n";
    for (const std::string& problem : problems) out += "  " + problem + "\n";
  }
  if (ok) *ok = problems.empty();
  return out;
}

std::string DumpTokenNameTable(const uint8_t* data, size_t size, bool* ok) {
  std::string out;
  std::vector<std::string> problems;
  if (!LooksLikeTokenNameTable(data, size)) {
    problems.push_back("not a token name table: it does not start with the sub-type GUID " +
                       FormatGuid(TokenNameTableSubtypeGuid) + " and a 40-byte header");
  } else {
    const uint64_t first = Get64(data + kNameTableFirstLengthOffset);
    const uint64_t second = Get64(data + kNameTableSecondLengthOffset);
    const uint64_t count = Get64(data + kNameTableCountOffset);
    out += "token name table, names of " + std::to_string(first) + " and " + std::to_string(second) + " bytes, " +
           std::to_string(count) + " entries\n";
    // Cannot go below zero: LooksLikeTokenNameTable has already required the full header.
    const uint64_t room = size - kNameTableEntriesOffset;
    const uint64_t entrySize = 2 + first + second;
    // Compared in two steps because first + second could wrap for lengths read from the data.
    if (first > room || second > room - first) {
      if (count != 0) problems.push_back("the name lengths do not fit the table");
    } else {
      for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = kNameTableEntriesOffset + i * entrySize;
        // Also stops the loop when `count` is far too large, since each entry advances by at least
        // 2 bytes.
        if (at + entrySize > size) {
          problems.push_back("entry " + std::to_string(i) + " and later lie past the table's " + Hex(size) + " bytes");
          break;
        }
        const uint16_t token = static_cast<uint16_t>(data[at] | data[at + 1] << 8);
        out += "  token " + std::to_string(token) + " " + Printable(data + at + 2, first) + " " +
               Printable(data + at + 2 + first, second) + "\n";
      }
    }
  }
  if (!problems.empty()) {
    out += "problems: " + std::to_string(problems.size()) + "\n";
    for (const std::string& problem : problems) out += "  " + problem + "\n";
  }
  if (ok) *ok = problems.empty();
  return out;
}

}  // namespace fvbuild
