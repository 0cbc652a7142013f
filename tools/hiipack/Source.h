// Shared pieces of the hiipack source readers: errors that name file and
// line, numbers, GUIDs and UTF-8 text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/Base.h"

namespace hiipack {

// Thrown for any problem in the input; what() reads "file:line: message".
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Location {
  std::string File;
  int Line = 0;
};

[[noreturn]] void Fail(const Location& at, const std::string& message);

// Decimal or 0x-prefixed hexadecimal, at most `max`.
uint64_t ParseNumber(const Location& at, std::string_view text, uint64_t max, std::string_view what);
EFI_GUID ParseGuid(const Location& at, std::string_view text);

// UTF-8 to UCS-2; characters outside the basic multilingual plane cannot be
// carried by a UCS-2 string package and are refused.
std::u16string Utf8ToUcs2(const Location& at, std::string_view text);

// Splits a line at blanks; a double-quoted token keeps its blanks and its
// quotes. A '#' outside quotes starts a comment.
std::vector<std::string> Tokenize(const Location& at, std::string_view line);

// Appends little-endian values.
void Put8(std::vector<uint8_t>& out, uint8_t v);
void Put16(std::vector<uint8_t>& out, uint16_t v);
void Put32(std::vector<uint8_t>& out, uint32_t v);
void Put64(std::vector<uint8_t>& out, uint64_t v);
void PutGuid(std::vector<uint8_t>& out, const EFI_GUID& guid);

}  // namespace hiipack
