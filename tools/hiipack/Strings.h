// String source files: one language per file.
//
//   # comment
//   language en-US          RFC 4646 code of the package (required, first)
//   language-name 1         optional: id of the string naming the language
//   1 "English"             id and text; UTF-8, escapes \\ \" \n \r \t \uXXXX
//   3 "Hot Keys"            ids need not be contiguous: gaps are skipped ids
//
// The package holds one UCS-2 block per string, skip blocks for the gaps
// and an end block.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Source.h"

namespace hiipack {

struct StringSource {
  std::string Language;
  uint16_t LanguageName = 0;
  std::map<uint16_t, std::u16string> Strings;  // by string id, ids from 1
};

StringSource ParseStringSource(const std::string& text, const std::string& fileName);
std::vector<uint8_t> EncodeStringPackage(const StringSource& source);

}  // namespace hiipack
