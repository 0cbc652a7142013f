/*
 * Translates driver dependency expressions both ways between infix text and the PI postfix
 * opcodes. Compiling splits the text into tokens, then a recursive-descent parser appends opcodes
 * to one buffer as it reduces, all its methods sharing a single token position. Describing runs
 * the opcodes over a stack of text fragments, adding parentheses only where the grouping needs
 * them. Bad source text ends in an error with a hint, while a malformed body is still shown, as an
 * opcode listing with the problem named.
 */
#include "Depex.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "pi/Depex.h"

namespace fvbuild {

namespace {

// Parentheses are tokens even without spaces around them, so `a AND(b)` gives a, AND, (, b and ).
// Text that is empty or all whitespace gives no tokens, which Compile reports.
std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) tokens.push_back(current);
    current.clear();
  };
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else if (c == '(' || c == ')') {
      flush();
      tokens.emplace_back(1, c);
    } else {
      current += c;
    }
  }
  // The last word has no separator after it, so it is still in current here.
  flush();
  return tokens;
}

// Only the token is upper-cased, so the keyword must be passed in capitals; `and` and `And` both
// match "AND".
bool IsKeyword(const std::string& token, const char* keyword) {
  if (token.size() != std::strlen(keyword)) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(token[i])) != keyword[i]) return false;
  }
  return true;
}

// Copies the GUID exactly as it lies in memory; the describing side reads it back with memcpy, so
// the two must keep the same layout.
void AppendGuid(Bytes& out, const EFI_GUID& guid) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&guid);
  out.insert(out.end(), bytes, bytes + sizeof(EFI_GUID));
}

// Recursive-descent parser that emits postfix code as it reduces.
class DepexCompiler {
 public:
  // Names, location and text are held by reference or view, so the compiler must not outlive the
  // arguments of CompileDepex, which uses it as a temporary within one statement.
  DepexCompiler(std::vector<std::string> tokens, const GuidNames& names, const Location& where, std::string_view text)
      : tokens_(std::move(tokens)), names_(names), where_(where), text_(text) {}

  // For `a AND (b OR NOT c)` the result is PUSH a, PUSH b, PUSH c, NOT, OR, AND, END. BEFORE,
  // AFTER and SOR are looked for only here, since they may only open an expression.
  Bytes Compile() {
    if (tokens_.empty()) Error("the expression is empty", "write TRUE for a driver that may always run");
    if (AtKeyword("BEFORE") || AtKeyword("AFTER")) {
      // The keyword must be read before pos_ moves on, because AtKeyword looks at the current
      // token.
      code_.push_back(AtKeyword("BEFORE") ? EFI_DEP_BEFORE : EFI_DEP_AFTER);
      ++pos_;
      AppendGuid(code_, ExpectGuid());
      FinishAfter("BEFORE/AFTER <file guid> stands alone: the driver is ordered by its anchor file only");
      return code_;
    }
    if (AtKeyword("SOR")) {
      code_.push_back(EFI_DEP_SOR);
      ++pos_;
      if (AtEnd()) {
        // SOR alone: runs once scheduled, with nothing else to wait for.
        code_.push_back(EFI_DEP_TRUE);
        code_.push_back(EFI_DEP_END);
        return code_;
      }
    }
    ParseOr();
    FinishAfter(
        "write the expression in infix form, operators between operands, for example `a AND (b OR NOT c)`; "
        "the compiler puts the opcodes in postfix order itself");
    return code_;
  }

 private:
  // A written END counts as the end only when it is the last token; in `a END b` it is left for
  // FinishAfter to reject.
  bool AtEnd() const {
    return pos_ >= tokens_.size() || (pos_ + 1 == tokens_.size() && IsKeyword(tokens_[pos_], "END"));
  }
  bool AtKeyword(const char* keyword) const { return pos_ < tokens_.size() && IsKeyword(tokens_[pos_], keyword); }

  // The opcode END is emitted here whether or not the text spelled it out, so it appears exactly
  // once.
  void FinishAfter(const char* hint) {
    if (!AtEnd()) Error("unexpected '" + tokens_[pos_] + "' after a complete expression", hint);
    code_.push_back(EFI_DEP_END);
  }

  // OR binds loosest because each of its operands is a whole AND chain: `a OR b AND c` emits a, b,
  // c, AND, OR. The loop makes chains group to the left, so `a OR b OR c` emits a, b, OR, c, OR.
  void ParseOr() {
    ParseAnd();
    while (AtKeyword("OR")) {
      ++pos_;
      ParseAnd();
      code_.push_back(EFI_DEP_OR);
    }
  }

  void ParseAnd() {
    ParseUnary();
    while (AtKeyword("AND")) {
      ++pos_;
      ParseUnary();
      code_.push_back(EFI_DEP_AND);
    }
  }

  void ParseUnary() {
    if (AtKeyword("NOT")) {
      ++pos_;
      // Recursing into ParseUnary rather than ParseOr makes NOT bind tightest: `NOT a AND b`
      // negates a alone.
      ParseUnary();
      code_.push_back(EFI_DEP_NOT);
      return;
    }
    // This must come before the tokens_[pos_] accesses below, which rely on pos_ being in range.
    if (pos_ >= tokens_.size() || AtKeyword("END")) {
      Error("the expression ends where a value was expected", "finish it with a GUID, TRUE, FALSE or a ( ... ) group");
    }
    if (AtKeyword("TRUE") || AtKeyword("FALSE")) {
      code_.push_back(AtKeyword("TRUE") ? EFI_DEP_TRUE : EFI_DEP_FALSE);
      ++pos_;
      return;
    }
    if (tokens_[pos_] == "(") {
      ++pos_;
      ParseOr();
      if (pos_ >= tokens_.size() || tokens_[pos_] != ")") Error("a '(' is not closed", "add the missing ')'");
      ++pos_;
      return;
    }
    // The word PUSH is optional and emits nothing itself; the opcode is added below for both
    // spellings.
    if (AtKeyword("PUSH")) {
      ++pos_;
      if (AtEnd()) Error("PUSH without a GUID", "write the protocol GUID after PUSH");
    }
    // Checked after PUSH is skipped, so `PUSH AND` is refused as well. Keywords therefore win over
    // defined names, and a GUID named `or` could not be used as an operand.
    if (AtKeyword("AND") || AtKeyword("OR") || AtKeyword("BEFORE") || AtKeyword("AFTER") || AtKeyword("SOR") ||
        tokens_[pos_] == ")") {
      Error("'" + tokens_[pos_] + "' where a value was expected",
            "write the expression in infix form, for example `a AND b`; BEFORE, AFTER and SOR may only start it");
    }
    code_.push_back(EFI_DEP_PUSH);
    AppendGuid(code_, ExpectGuid());
  }

  EFI_GUID ExpectGuid() {
    if (pos_ >= tokens_.size()) Error("a GUID is missing at the end", "add the protocol or file GUID");
    auto guid = names_.Resolve(tokens_[pos_]);
    if (!guid) {
      Error("'" + tokens_[pos_] + "' is neither a GUID nor a known name",
            "write the GUID as 8-4-4-4-12 hex digits or define the name with a `guid NAME <guid>` line");
    }
    ++pos_;
    return *guid;
  }

  // The callers go on to index tokens_ or dereference the GUID right after their checks, so this
  // must never return.
  [[noreturn]] void Error(const std::string& what, const std::string& todo) {
    Fail(where_, "dependency expression \"" + std::string(text_) + "\": " + what + "; " + todo);
  }

  std::vector<std::string> tokens_;
  const GuidNames& names_;
  const Location& where_;
  std::string_view text_;
  size_t pos_ = 0;
  Bytes code_;
};

const char* OpcodeName(uint8_t op) {
  // Indexed by opcode value, so the order of the names must follow the opcode numbers.
  static const char* const kNames[] = {"BEFORE", "AFTER", "PUSH", "AND", "OR", "NOT", "TRUE", "FALSE", "END", "SOR"};
  return op < 10 ? kNames[op] : nullptr;
}

// Fallback for bodies that cannot be shown as infix. It does not stop at END, so the bytes TRUE,
// END, 0xff with trailing data print as `[TRUE END 0xff] (bytes after END)`.
std::string Listing(const uint8_t* data, size_t size, const GuidNames& names, const std::string& problem) {
  std::string text = "[";
  for (size_t pos = 0; pos < size;) {
    if (pos > 0) text += ' ';
    uint8_t op = data[pos++];
    const char* name = OpcodeName(op);
    if (!name) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "0x%02x", op);
      text += hex;
      continue;
    }
    text += name;
    if (op == EFI_DEP_PUSH || op == EFI_DEP_BEFORE || op == EFI_DEP_AFTER) {
      if (pos + sizeof(EFI_GUID) > size) {
        text += " <truncated GUID>";
        break;
      }
      EFI_GUID guid;
      // GUIDs follow one-byte opcodes and may be unaligned, hence the copy instead of a cast
      // pointer.
      std::memcpy(&guid, data + pos, sizeof(guid));
      text += " " + names.NameOf(guid);
      pos += sizeof(EFI_GUID);
    }
  }
  return text + "] (" + problem + ")";
}

}  // namespace

Bytes CompileDepex(std::string_view expression, const GuidNames& names, const Location& where) {
  return DepexCompiler(Tokenize(expression), names, where, expression).Compile();
}

std::string DescribeDepex(const uint8_t* data, size_t size, const GuidNames& names) {
  // Each stack entry is the infix text and whether it needs parentheses
  // when used as an operand of AND/NOT (OR results do).
  struct Value {
    std::string text;
    int precedence;  // 3 atom/NOT, 2 AND, 1 OR
  };
  std::vector<Value> stack;
  std::string prefix;
  size_t pos = 0;
  // An operand that binds more loosely than its place requires is wrapped: an OR result,
  // precedence 1, under AND becomes `(a OR b) AND c`.
  auto operand = [](const Value& v, int needed) { return v.precedence < needed ? "(" + v.text + ")" : v.text; };
  auto readGuid = [&](std::string& out) {
    if (pos + sizeof(EFI_GUID) > size) return false;
    EFI_GUID guid;
    std::memcpy(&guid, data + pos, sizeof(guid));
    pos += sizeof(EFI_GUID);
    out = names.NameOf(guid);
    return true;
  };
  // The anchor forms are one fixed shape of 18 bytes: opcode, 16-byte GUID, END. They never reach
  // the stack loop below.
  if (size > 0 && (data[0] == EFI_DEP_BEFORE || data[0] == EFI_DEP_AFTER)) {
    pos = 1;
    std::string anchor;
    if (!readGuid(anchor)) return Listing(data, size, names, "anchor GUID truncated");
    if (pos >= size || data[pos] != EFI_DEP_END) return Listing(data, size, names, "no END after the anchor");
    if (pos + 1 != size) return Listing(data, size, names, "bytes after END");
    return std::string(data[0] == EFI_DEP_BEFORE ? "BEFORE " : "AFTER ") + anchor;
  }
  // SOR puts no value on the stack, so it is kept as a prefix for the final text.
  if (size > 0 && data[0] == EFI_DEP_SOR) {
    prefix = "SOR ";
    pos = 1;
  }
  while (pos < size) {
    uint8_t op = data[pos++];
    switch (op) {
      case EFI_DEP_PUSH: {
        std::string name;
        if (!readGuid(name)) return Listing(data, size, names, "PUSH GUID truncated");
        stack.push_back({name, 3});
        break;
      }
      case EFI_DEP_TRUE:
      case EFI_DEP_FALSE:
        stack.push_back({op == EFI_DEP_TRUE ? "TRUE" : "FALSE", 3});
        break;
      case EFI_DEP_NOT: {
        if (stack.empty()) return Listing(data, size, names, "NOT with an empty stack");
        stack.back() = {"NOT " + operand(stack.back(), 3), 3};
        break;
      }
      case EFI_DEP_AND:
      case EFI_DEP_OR: {
        if (stack.size() < 2) return Listing(data, size, names, std::string(OpcodeName(op)) + " needs two values");
        int precedence = op == EFI_DEP_AND ? 2 : 1;
        Value right = stack.back();
        stack.pop_back();
        Value left = stack.back();
        // Postfix pops A (top, written last) then B; the printed order is B op A.
        stack.back() = {operand(left, precedence) + (op == EFI_DEP_AND ? " AND " : " OR ") +
                            operand(right, precedence + 1 > 3 ? 3 : precedence + 1),
                        precedence};
        break;
      }
      case EFI_DEP_END:
        // A complete program leaves exactly one value; a lone END is reported with 0 values, and
        // two pushes with no operator with 2.
        if (stack.size() != 1)
          return Listing(data, size, names, "END with " + std::to_string(stack.size()) + " values");
        if (pos != size) return Listing(data, size, names, "bytes after END");
        return prefix + stack.back().text;
      default:
        // BEFORE, AFTER and SOR are known opcodes but valid only as the first byte, so here they
        // are out of place.
        return Listing(data, size, names, op <= EFI_DEP_SOR ? "opcode out of place" : "unknown opcode");
    }
  }
  // Reached when the bytes run out first, which includes an empty body, shown as `[] (no END)`.
  return Listing(data, size, names, "no END");
}

}  // namespace fvbuild
