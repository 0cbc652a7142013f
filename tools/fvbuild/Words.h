#pragma once
// The word splitter both text formats of fvbuild share: words split at
// white space, "quoted text" with \-escapes as one word, # starts a comment.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Model.h"

namespace fvbuild {

struct Word {
  std::string text;
  bool quoted = false;
  size_t offset = 0;  // where the word starts in the line (its quote included)
};

// Fails at `where` on a quoted text that is not closed.
std::vector<Word> SplitWords(std::string_view line, const Location& where);

}  // namespace fvbuild
