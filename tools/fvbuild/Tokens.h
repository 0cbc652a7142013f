// Configuration token databases and their name tables, built from a
// readable description and dumped back (format in token/TokenDatabase.h).
// Tests use them to stand in for the database of the previous boot phase
// and for the flash copy a recovery boot takes.
#pragma once

#include <string>
#include <string_view>

#include "Model.h"

namespace fvbuild {

enum class TokenType { U8, U16, U32, U64, Buffer, String, Hii, Vpd, HiiString };

struct TokenSpec {
  uint32_t number = 0;  // 1..count, each once
  std::string space;    // first name
  std::string name;     // second name
  TokenType type = TokenType::U32;
  uint16_t maxSize = 0;    // buffer, string and the kinds stored elsewhere
  Bytes value;             // the initial value (fixed types: little-endian)
  bool zeroInit = false;   // in the zero-initialised part (value all zero)
  bool named = true;       // listed in the name table
  Location where;
};

// A name-table entry of its own (for example for a token number the
// database does not have).
struct TokenNameSpec {
  uint16_t number = 0;
  std::string space;
  std::string name;
};

struct TokenDatabaseSpec {
  uint64_t selector = 0;
  std::vector<TokenSpec> tokens;
  std::vector<TokenNameSpec> extraNames;
};

struct BuiltTokens {
  Bytes database;           // the initialised part: what flash holds
  uint32_t zeroLength = 0;  // zero-initialised bytes that follow it in memory
  Bytes nameTable;          // section body, starting with the sub-type GUID
};

// Description format (one statement per line, `#` comments):
//   selector NUMBER
//   token NUMBER SPACE NAME u8|u16|u32|u64 VALUE [zero] [unnamed]
//   token NUMBER SPACE NAME buffer MAX [hex DIGITS | text "..."] [zero] [unnamed]
//   token NUMBER SPACE NAME string MAX "TEXT" [unnamed]
//   token NUMBER SPACE NAME hii|vpd|hii-string [MAX] [unnamed]
//   name NUMBER SPACE NAME
TokenDatabaseSpec ParseTokenDescription(std::string_view text, const std::string& path);
TokenDatabaseSpec LoadTokenDescription(const std::string& path);
BuiltTokens BuildTokens(const TokenDatabaseSpec& description);

// Readable dumps, with the problems found; `ok` is false when there are any.
// A database may be given as stored or as it lives in memory (bytes past
// the stored part are its zero-initialised part).
std::string DumpTokenDatabase(const uint8_t* data, size_t size, bool* ok = nullptr);
std::string DumpTokenNameTable(const uint8_t* data, size_t size, bool* ok = nullptr);
// Whether the bytes look like a database (header lengths match the size)
// or a name table (sub-type GUID first).
bool LooksLikeTokenDatabase(const uint8_t* data, size_t size);
bool LooksLikeTokenNameTable(const uint8_t* data, size_t size);

}  // namespace fvbuild
