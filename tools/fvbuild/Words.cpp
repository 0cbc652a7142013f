/*
 * Cuts one line into words in a single pass, recording where each starts and whether it was
 * quoted.
 */
#include "Words.h"

#include <cctype>

namespace fvbuild {

std::vector<Word> SplitWords(std::string_view line, const Location& where) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '#') break;
    Word word;
    word.offset = i;
    // A quote opens quoted text only at the start of a word: a"b is one plain word, while "a"b
    // gives two.
    if (c == '"') {
      word.quoted = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char q = line[i++];
        if (q == '"') {
          closed = true;
          break;
        }
        // The escaped character is taken literally, so \n yields n.
        if (q == '\\' && i < line.size()) q = line[i++];
        word.text += q;
      }
      if (!closed) Fail(where, "a quoted text is not closed; add the closing \"");
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#') {
        word.text += line[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace fvbuild
