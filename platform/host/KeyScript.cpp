/*
 * Turns a key script into terminal input bytes, one word at a time. ReadKeyScriptFile loads the
 * whole file and hands its text to KeyScriptToTerminalBytes, which appends each word's bytes in
 * script order and stops at the first word it does not know. Errors travel back through *error,
 * with the file's path put in front.
 */
#include "platform/host/KeyScript.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace hostglue {

// After false, *bytes still holds the output of the words before the bad one.
bool KeyScriptToTerminalBytes(const std::string& script, std::string* bytes, std::string* error) {
  // As an xterm sends them (the console's escape-sequence table).
  static const std::pair<const char*, const char*> kKeys[] = {
      {"up", "\x1b[A"},      {"down", "\x1b[B"},     {"right", "\x1b[C"}, {"left", "\x1b[D"},
      {"enter", "\r"},       {"esc", "\x1b"},        {"f9", "\x1b[20~"},  {"f10", "\x1b[21~"},
      {"+", "+"},            {"-", "-"},             {"space", " "},      {"backspace", "\x7f"},
  };
  bytes->clear();
  size_t at = 0;
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; };
  while (at < script.size()) {
    while (at < script.size() && separator(script[at])) ++at;
    if (at == script.size()) break;
    const size_t start = at;
    while (at < script.size() && !separator(script[at])) ++at;
    std::string word = script.substr(start, at - start);
    // Typed text keeps its case but ends at the next separator, so a blank needs the word "space".
    // A bare "text:" fails the length test and is then rejected as an unknown key.
    if (word.size() > 5 && (word.compare(0, 5, "text:") == 0 || word.compare(0, 5, "TEXT:") == 0)) {
      *bytes += word.substr(5);
      continue;
    }
    std::string lower;
    // tolower is undefined for negative values, hence the unsigned char cast.
    for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    bool known = false;
    for (const auto& [name, sequence] : kKeys) {
      if (lower == name) {
        *bytes += sequence;
        known = true;
        break;
      }
    }
    if (!known) {
      *error = "'" + word + "' names no key (keys: up down left right enter esc f9 f10 + - space backspace, text:abc)";
      return false;
    }
  }
  return true;
}

bool ReadKeyScriptFile(const std::string& path, std::string* bytes, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the key script " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!KeyScriptToTerminalBytes(text.str(), bytes, error)) {
    *error = "key script " + path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace hostglue
