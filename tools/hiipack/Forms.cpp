/*
 * Turns the text of a forms file into one forms package in a single pass, with no syntax tree.
 * Each line is split into tokens, its key=value pairs go into an Args, Encode chooses the opcode
 * and builds the body from them, and Emit puts the two-byte header in front. A stack of open
 * scopes carries what later lines need: the opener's name, its line for messages, and the value
 * size that option and default lines take from their question. Reading a key removes it from Args,
 * so a leftover key is an error. The package header is written last, when the length is known.
 */
#include "Forms.h"

#include <map>
#include <optional>

#include "uefi/hii/Ifr.h"

namespace hiipack {

namespace {

// Encode sets the rule for the opcode and Line compares it with the presence of '{'. The starting
// value is None, so a new opcode that takes a scope has to say so in its branch.
enum class ScopeRule { None, Optional, Required };

// One open scope, pushed by Line after the opening opcode is emitted and popped at '}'. ValueSize
// stays 0 for openers other than oneof and numeric.
struct Frame {
  std::string Op;
  int Line;
  uint8_t ValueSize;  // one-of / numeric: size of option and default values
};

// Key=value arguments of one line; every key must be used exactly once.
class Args {
 public:
  Args(const Location& at, const std::vector<std::string>& tokens, size_t first, size_t end) : at_(at) {
    for (size_t i = first; i < end; ++i) {
      // Only the first '=' splits the token, so a value may contain further ones. A token like
      // '=5' has no key and is refused.
      auto eq = tokens[i].find('=');
      if (eq == std::string::npos || eq == 0) Fail(at, "expected key=value, found '" + tokens[i] + "'");
      auto key = tokens[i].substr(0, eq);
      if (values_.count(key)) Fail(at, "key '" + key + "' given twice");
      values_[key] = tokens[i].substr(eq + 1);
    }
  }
  // Required key. The line after the check reads *v, so this relies on Fail not returning.
  uint64_t Number(const std::string& key, uint64_t max) {
    auto v = Take(key);
    if (!v) Fail(at_, "missing " + key + "=");
    return ParseNumber(at_, *v, max, key);
  }
  // Optional key. The fallback is returned as it is, without a check against max, so callers must
  // pass one that fits.
  uint64_t Number(const std::string& key, uint64_t max, uint64_t fallback) {
    auto v = Take(key);
    return v ? ParseNumber(at_, *v, max, key) : fallback;
  }
  uint16_t Id(const std::string& key) { return static_cast<uint16_t>(Number(key, 0xFFFF)); }
  uint16_t Id(const std::string& key, uint16_t fallback) { return static_cast<uint16_t>(Number(key, 0xFFFF, fallback)); }
  EFI_GUID Guid(const std::string& key) {
    auto v = Take(key);
    if (!v) Fail(at_, "missing " + key + "=");
    return ParseGuid(at_, *v);
  }
  std::optional<std::string> Text(const std::string& key) { return Take(key); }
  // An absent key gives 0. Otherwise the value is a number or a '|'-separated list whose bits are
  // ORed together.
  uint8_t Flags(const std::string& key, const std::map<std::string, uint8_t>& names) {
    auto v = Take(key);
    if (!v) return 0;
    // A leading digit selects the numeric form, so no flag name may start with one. Bits given
    // this way are not checked against the table, only against 0xFF.
    if (!v->empty() && (*v)[0] >= '0' && (*v)[0] <= '9') return static_cast<uint8_t>(ParseNumber(at_, *v, 0xFF, key));
    uint8_t flags = 0;
    size_t start = 0;
    // The loop uses <= so that the part after the last '|' is looked at even when it is empty:
    // 'callback|' has size 9, start becomes 9, and the empty name is reported as unknown. After
    // the last part start is size + 1, which ends the loop.
    while (start <= v->size()) {
      size_t bar = v->find('|', start);
      if (bar == std::string::npos) bar = v->size();
      auto name = v->substr(start, bar - start);
      auto it = names.find(name);
      if (it == names.end()) {
        std::string known;
        for (const auto& [n, bit] : names) known += (known.empty() ? "" : ", ") + n;
        Fail(at_, "unknown " + key + " flag '" + name + "' (known: " + known + ")");
      }
      flags |= it->second;
      start = bar + 1;
    }
    return flags;
  }
  // Must run after the opcode's branch has read its keys, because Take erases each one it hands
  // out. A misspelt optional key is therefore reported rather than silently replaced by its
  // fallback.
  void Finish() {
    if (!values_.empty()) Fail(at_, "unknown key '" + values_.begin()->first + "' for this opcode");
  }

 private:
  std::optional<std::string> Take(const std::string& key) {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    auto v = it->second;
    values_.erase(it);
    return v;
  }
  // A reference, so the Location must outlive the Args. Line passes the compiler's own member and
  // keeps the Args for one line only.
  const Location& at_;
  std::map<std::string, std::string> values_;
};

// Names accepted by flags= on question opcodes. The map's sorted order is also the order in which
// Flags lists the known names in its error message.
const std::map<std::string, uint8_t> kQuestionFlags = {
    {"read-only", EFI_IFR_FLAG_READ_ONLY},   {"callback", EFI_IFR_FLAG_CALLBACK},
    {"reset-required", EFI_IFR_FLAG_RESET_REQUIRED}, {"rest-style", EFI_IFR_FLAG_REST_STYLE},
    {"reconnect-required", EFI_IFR_FLAG_RECONNECT_REQUIRED}, {"options-only", EFI_IFR_FLAG_OPTIONS_ONLY},
};
const std::map<std::string, uint8_t> kOptionFlags = {
    {"default", EFI_IFR_OPTION_DEFAULT}, {"default-mfg", EFI_IFR_OPTION_DEFAULT_MFG}};
const std::map<std::string, uint8_t> kCheckboxFlags = {
    {"default", EFI_IFR_CHECKBOX_DEFAULT}, {"default-mfg", EFI_IFR_CHECKBOX_DEFAULT_MFG}};
const std::map<std::string, uint8_t> kDisplayFlags = {
    {"dec", EFI_IFR_DISPLAY_UINT_DEC}, {"hex", EFI_IFR_DISPLAY_UINT_HEX}, {"signed", EFI_IFR_DISPLAY_INT_DEC}};
const std::map<std::string, uint8_t> kNoFlags = {};

// Gives the size bits for the flags byte of oneof and numeric, and is the check that limits size=
// to four widths. The helpers below it treat whatever is not 1, 2 or 4 as 8, so a size has to pass
// here first.
uint8_t SizeCode(const Location& at, uint64_t size) {
  switch (size) {
    case 1: return EFI_IFR_NUMERIC_SIZE_1;
    case 2: return EFI_IFR_NUMERIC_SIZE_2;
    case 4: return EFI_IFR_NUMERIC_SIZE_4;
    case 8: return EFI_IFR_NUMERIC_SIZE_8;
    default: Fail(at, "size= must be 1, 2, 4 or 8");
  }
}

// Type byte that precedes the value in option and default opcodes. It must agree with the width
// PutSized writes, since a reader uses it to tell how long the value is.
uint8_t TypeOfSize(uint8_t size) {
  switch (size) {
    case 1: return EFI_IFR_TYPE_NUM_SIZE_8;
    case 2: return EFI_IFR_TYPE_NUM_SIZE_16;
    case 4: return EFI_IFR_TYPE_NUM_SIZE_32;
    default: return EFI_IFR_TYPE_NUM_SIZE_64;
  }
}

// Narrows v to the given width without a check; callers bound it with MaxOfSize when they parse
// the number.
void PutSized(std::vector<uint8_t>& out, uint8_t size, uint64_t v) {
  switch (size) {
    case 1: Put8(out, static_cast<uint8_t>(v)); break;
    case 2: Put16(out, static_cast<uint16_t>(v)); break;
    case 4: Put32(out, static_cast<uint32_t>(v)); break;
    default: Put64(out, v); break;
  }
}

// Size 8 is handled apart because shifting a 64-bit value by 64 is undefined. For size 2 the
// result is (1 << 16) - 1 = 65535.
uint64_t MaxOfSize(uint8_t size) { return size == 8 ? UINT64_MAX : (uint64_t{1} << (8 * size)) - 1; }

// Appends the 11 bytes shared by question opcodes: five 16-bit ids or offsets and the flags byte.
// The order of the calls is the byte order of the opcode, so it must not change, while the keys
// may stand in any order in the source.
void PutQuestion(std::vector<uint8_t>& out, Args& a, bool needsVarstore) {
  Put16(out, a.Id("prompt"));
  Put16(out, a.Id("help", 0));
  Put16(out, a.Id("qid"));
  // Opcodes that hold a value must name their varstore; action and ref may leave it out and get 0.
  uint16_t varid = needsVarstore ? a.Id("varid") : a.Id("varid", 0);
  Put16(out, varid);
  Put16(out, a.Id("offset", 0));
  Put8(out, a.Flags("flags", kQuestionFlags));
}

// Compiles one opcode's bytes (after the 2-byte header, which the caller
// writes once the length is known).
class Compiler {
 public:
  explicit Compiler(const std::string& fileName) { at_.File = fileName; }

  // Meant for one run per object: the line count and sawFormSet_ are not reset, so a second text
  // would fail at its formset.
  std::vector<uint8_t> Run(const std::string& text) {
    out_.assign(4, 0);  // package header, filled at the end
    size_t start = 0;
    // Text that ends in a newline yields one more, empty line, which adds nothing to the output.
    // An empty text also passes through once and then fails for lack of a formset.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      ++at_.Line;
      Line(Tokenize(at_, std::string_view(text).substr(start, end - start)));
      start = end + 1;
    }
    if (!stack_.empty()) {
      // The error position is the end of the file, so the message itself names the line that
      // opened the innermost scope.
      Fail(at_, "'" + stack_.back().Op + "' opened on line " + std::to_string(stack_.back().Line) + " is not closed");
    }
    if (!sawFormSet_) Fail(at_, "no formset");
    // The package header keeps the length in 24 bits, beside an 8-bit type, so a longer package
    // could not be described.
    if (out_.size() > kHiiPackageMaxLength) Fail(at_, "forms package longer than 16 MiB");
    SetHiiPackageHeader(out_.data(), static_cast<UINT32>(out_.size()), EFI_HII_PACKAGE_FORMS);
    return out_;
  }

 private:
  void Line(const std::vector<std::string>& tokens) {
    if (tokens.empty()) return;
    if (tokens[0] == "}") {
      if (tokens.size() != 1) Fail(at_, "'}' stands alone on its line");
      if (stack_.empty()) Fail(at_, "'}' without an open scope");
      // Closing a scope is an opcode of its own in the output: two bytes, the END opcode and
      // length 2.
      stack_.pop_back();
      Emit(EFI_IFR_END_OP, {}, false);
      return;
    }
    // The '{' must be a token of its own and follow an opcode. It is cut off by 'end' so that Args
    // does not take it for a key.
    bool opens = tokens.size() > 1 && tokens.back() == "{";
    size_t end = opens ? tokens.size() - 1 : tokens.size();
    Args args(at_, tokens, 1, end);
    const std::string& op = tokens[0];
    // With an empty stack only formset is accepted, so the bottom frame is always the formset and
    // nothing can follow its closing '}'.
    if (op != "formset" && stack_.empty()) Fail(at_, "'" + op + "' outside the formset");
    std::vector<uint8_t> body;
    uint8_t opcode = 0;
    ScopeRule rule = ScopeRule::None;
    uint8_t valueSize = 0;
    Encode(op, args, body, opcode, rule, valueSize);
    args.Finish();
    if (rule == ScopeRule::Required && !opens) Fail(at_, "'" + op + "' needs a scope: end the line with '{'");
    if (rule == ScopeRule::None && opens) Fail(at_, "'" + op + "' has no scope");
    Emit(opcode, body, opens);
    // Pushed only after Encode and Emit, so the checks in Encode see the parents and not the
    // opcode itself. Otherwise every form would be found nested in a form.
    if (opens) stack_.push_back({op, at_.Line, valueSize});
  }

  // Writes opcode, length and body. The length counts the two header bytes and shares its byte
  // with the scope bit: a form has a 4-byte body, so length 6, and with its scope the byte is
  // 0x86.
  void Emit(uint8_t opcode, const std::vector<uint8_t>& body, bool scope) {
    size_t length = body.size() + 2;
    // Seven bits are left for the length. This is what limits variable bodies: a varstore name can
    // have 104 characters, an eq-id-list 60 values.
    if (length > 0x7F) Fail(at_, "opcode longer than 127 bytes");
    out_.push_back(opcode);
    out_.push_back(static_cast<uint8_t>(length | (scope ? 0x80 : 0)));
    out_.insert(out_.end(), body.begin(), body.end());
  }

  // Searches from the innermost scope outwards and returns null if there is no match. The pointer
  // goes into stack_, so it is good only until the next push or pop.
  const Frame* Enclosing(const std::string& op) const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->Op == op) return &*it;
    }
    return nullptr;
  }

  void RequireInside(const std::string& op, const std::string& parent) {
    if (!Enclosing(parent)) Fail(at_, "'" + op + "' belongs inside a '" + parent + "'");
  }

  // Reads the keys of one opcode and appends its body to b in the order the binary layout demands.
  // It sets opcode in every branch that returns, and rule and valueSize only where they differ
  // from Line's defaults. It does not write to out_; Line does that through Emit after its own
  // checks.
  void Encode(const std::string& op, Args& a, std::vector<uint8_t>& b, uint8_t& opcode, ScopeRule& rule,
              uint8_t& valueSize) {
    if (op == "formset") {
      if (sawFormSet_) Fail(at_, "one formset per forms file");
      sawFormSet_ = true;
      opcode = EFI_IFR_FORM_SET_OP;
      rule = ScopeRule::Required;
      PutGuid(b, a.Guid("guid"));
      Put16(b, a.Id("title"));
      Put16(b, a.Id("help", 0));
      std::vector<EFI_GUID> classes;
      if (auto list = a.Text("class")) {
        size_t start = 0;
        while (start <= list->size()) {
          size_t comma = list->find(',', start);
          if (comma == std::string::npos) comma = list->size();
          classes.push_back(ParseGuid(at_, list->substr(start, comma - start)));
          start = comma + 1;
        }
      }
      // The count shares the flags byte of the formset opcode and has two bits there. With three
      // classes the opcode is 2 + 21 + 48 = 71 bytes long.
      if (classes.size() > 3) Fail(at_, "a formset has at most 3 class GUIDs");
      Put8(b, static_cast<uint8_t>(classes.size()));
      for (const auto& g : classes) PutGuid(b, g);
    } else if (op == "form") {
      RequireInside(op, "formset");
      if (Enclosing("form")) Fail(at_, "forms do not nest");
      opcode = EFI_IFR_FORM_OP;
      rule = ScopeRule::Required;
      Put16(b, a.Id("id"));
      Put16(b, a.Id("title"));
    } else if (op == "class" || op == "subclass" || op == "label") {
      opcode = EFI_IFR_GUID_OP;
      // These three have no opcode of their own: they are GUID opcodes with a fixed GUID, and the
      // byte after it tells them apart.
      PutGuid(b, IfrExtendOpGuid);
      Put8(b, op == "label" ? IfrExtendOpLabel : op == "class" ? IfrExtendOpClass : IfrExtendOpSubclass);
      Put16(b, a.Id(op == "label" ? "number" : "value"));
    } else if (op == "guid") {
      opcode = EFI_IFR_GUID_OP;
      rule = ScopeRule::Optional;
      PutGuid(b, a.Guid("guid"));
      // The data follows the GUID directly; with 18 bytes taken by header and GUID, up to 109
      // bytes fit.
      if (auto data = a.Text("data")) Hex(*data, b);
    } else if (op == "defaultstore") {
      opcode = EFI_IFR_DEFAULTSTORE_OP;
      Put16(b, a.Id("name", 0));
      Put16(b, a.Id("id"));
    } else if (op == "varstore") {
      opcode = EFI_IFR_VARSTORE_OP;
      PutGuid(b, a.Guid("guid"));
      Put16(b, a.Id("id"));
      Put16(b, static_cast<uint16_t>(a.Number("size", 0xFFFF)));
      PutName(a, b);
    } else if (op == "varstore-efi") {
      opcode = EFI_IFR_VARSTORE_EFI_OP;
      Put16(b, a.Id("id"));
      PutGuid(b, a.Guid("guid"));
      Put32(b, static_cast<uint32_t>(a.Number("attributes", 0xFFFFFFFF)));
      Put16(b, static_cast<uint16_t>(a.Number("size", 0xFFFF)));
      PutName(a, b);
    } else if (op == "subtitle") {
      opcode = EFI_IFR_SUBTITLE_OP;
      rule = ScopeRule::Optional;
      uint16_t prompt = a.Id("prompt");
      Put16(b, prompt);
      // Without help= the prompt's string id is used again, unlike the other statements, which
      // fall back to 0.
      Put16(b, a.Id("help", prompt));
      Put8(b, static_cast<uint8_t>(a.Number("flags", 0xFF, 0)));
    } else if (op == "text") {
      opcode = EFI_IFR_TEXT_OP;
      rule = ScopeRule::Optional;
      Put16(b, a.Id("prompt"));
      Put16(b, a.Id("help", 0));
      Put16(b, a.Id("text", 0));
    } else if (op == "oneof" || op == "numeric") {
      opcode = op == "oneof" ? EFI_IFR_ONE_OF_OP : EFI_IFR_NUMERIC_OP;
      rule = op == "oneof" ? ScopeRule::Required : ScopeRule::Optional;
      PutQuestion(b, a, true);
      valueSize = static_cast<uint8_t>(a.Number("size", 8, 1));
      // Comes before the size is used further, because it rejects 0, 3, 5, 6 and 7, which Number
      // lets through.
      uint8_t flags = SizeCode(at_, valueSize);
      if (op == "numeric") flags |= a.Flags("display", kDisplayFlags);
      Put8(b, flags);
      uint64_t max = MaxOfSize(valueSize);
      // Three values of the chosen width. A oneof with size=1 has a body of 11 + 1 + 3 = 15 bytes,
      // one with size=8 a body of 11 + 1 + 24 = 36.
      PutSized(b, valueSize, a.Number("min", max, 0));
      PutSized(b, valueSize, a.Number("max", max, 0));
      PutSized(b, valueSize, a.Number("step", max, 0));
    } else if (op == "option") {
      const Frame* oneOf = Enclosing("oneof");
      // The direct parent must be the oneof, so an option inside a suppressif within it is
      // refused. As the parent is the innermost frame, oneOf points to that same frame. A oneof
      // written with raw does not count, because its frame is named 'raw'.
      if (!oneOf || stack_.back().Op != "oneof") Fail(at_, "'option' belongs directly inside a 'oneof'");
      opcode = EFI_IFR_ONE_OF_OPTION_OP;
      Put16(b, a.Id("text"));
      Put8(b, a.Flags("flags", kOptionFlags));
      Put8(b, TypeOfSize(oneOf->ValueSize));
      // The question's size decides both the width and the limit: value=256 fails under size=1 and
      // is written as 00 01 under size=2.
      PutSized(b, oneOf->ValueSize, a.Number("value", MaxOfSize(oneOf->ValueSize)));
    } else if (op == "default") {
      if (stack_.empty() || (stack_.back().Op != "oneof" && stack_.back().Op != "numeric")) {
        Fail(at_, "'default' belongs directly inside a 'oneof' or 'numeric'");
      }
      // Taken from the parent, so the default has the same width as the question it belongs to.
      uint8_t size = stack_.back().ValueSize;
      opcode = EFI_IFR_DEFAULT_OP;
      Put16(b, a.Id("store", 0));
      Put8(b, TypeOfSize(size));
      PutSized(b, size, a.Number("value", MaxOfSize(size)));
    } else if (op == "checkbox") {
      opcode = EFI_IFR_CHECKBOX_OP;
      rule = ScopeRule::Optional;
      PutQuestion(b, a, true);
      Put8(b, a.Flags("default", kCheckboxFlags));
    } else if (op == "string" || op == "password") {
      opcode = op == "string" ? EFI_IFR_STRING_OP : EFI_IFR_PASSWORD_OP;
      rule = ScopeRule::Optional;
      PutQuestion(b, a, true);
      if (op == "string") {
        // A string has one-byte limits and a multi-line byte, a password two-byte limits. Neither
        // has a fallback for max.
        Put8(b, static_cast<uint8_t>(a.Number("min", 0xFF, 0)));
        Put8(b, static_cast<uint8_t>(a.Number("max", 0xFF)));
        Put8(b, static_cast<uint8_t>(a.Number("multi-line", 1, 0)));
      } else {
        Put16(b, static_cast<uint16_t>(a.Number("min", 0xFFFF, 0)));
        Put16(b, static_cast<uint16_t>(a.Number("max", 0xFFFF)));
      }
    } else if (op == "action") {
      opcode = EFI_IFR_ACTION_OP;
      rule = ScopeRule::Optional;
      PutQuestion(b, a, false);
      Put16(b, a.Id("config", 0));
    } else if (op == "ref" || op == "goto") {
      opcode = EFI_IFR_REF_OP;
      rule = ScopeRule::Optional;
      PutQuestion(b, a, false);
      Put16(b, a.Id("form"));
    } else if (op == "suppressif" || op == "grayoutif" || op == "disableif") {
      opcode = op == "suppressif" ? EFI_IFR_SUPPRESS_IF_OP
               : op == "grayoutif" ? EFI_IFR_GRAY_OUT_IF_OP
                                   : EFI_IFR_DISABLE_IF_OP;
      // The body is empty; the condition and the statements it governs are the opcodes inside the
      // scope. Expressions are in postfix order, operands before their operator.
      rule = ScopeRule::Required;
    } else if (op == "eq-id-val") {
      opcode = EFI_IFR_EQ_ID_VAL_OP;
      Put16(b, a.Id("qid"));
      Put16(b, a.Id("value"));
    } else if (op == "eq-id-id") {
      opcode = EFI_IFR_EQ_ID_ID_OP;
      Put16(b, a.Id("qid1"));
      Put16(b, a.Id("qid2"));
    } else if (op == "eq-id-list") {
      opcode = EFI_IFR_EQ_ID_VAL_LIST_OP;
      Put16(b, a.Id("qid"));
      auto list = a.Text("values");
      if (!list || list->empty()) Fail(at_, "missing values=V1,V2,...");
      std::vector<uint16_t> values;
      size_t start = 0;
      while (start <= list->size()) {
        size_t comma = list->find(',', start);
        if (comma == std::string::npos) comma = list->size();
        values.push_back(static_cast<uint16_t>(ParseNumber(at_, list->substr(start, comma - start), 0xFFFF, "values")));
        start = comma + 1;
      }
      // The count precedes the values, so they are collected first. values=1,2,5 gives the count 3
      // and a body of 2 + 2 + 6 = 10 bytes.
      Put16(b, static_cast<uint16_t>(values.size()));
      for (uint16_t v : values) Put16(b, v);
    } else if (op == "and" || op == "or" || op == "not" || op == "true" || op == "false" || op == "one" ||
               op == "zero") {
      // Opcodes without a body. The names here must match those in the condition above, or at()
      // throws an exception that is not a SourceError.
      static const std::map<std::string, uint8_t> kBare = {
          {"and", EFI_IFR_AND_OP}, {"or", EFI_IFR_OR_OP},     {"not", EFI_IFR_NOT_OP}, {"true", EFI_IFR_TRUE_OP},
          {"false", EFI_IFR_FALSE_OP}, {"one", EFI_IFR_ONE_OP}, {"zero", EFI_IFR_ZERO_OP}};
      opcode = kBare.at(op);
    } else if (op == "uint8") {
      opcode = EFI_IFR_UINT8_OP;
      Put8(b, static_cast<uint8_t>(a.Number("value", 0xFF)));
    } else if (op == "uint16") {
      opcode = EFI_IFR_UINT16_OP;
      Put16(b, static_cast<uint16_t>(a.Number("value", 0xFFFF)));
    } else if (op == "question-ref") {
      opcode = EFI_IFR_QUESTION_REF1_OP;
      Put16(b, a.Id("qid"));
    } else if (op == "equal") {
      opcode = EFI_IFR_EQUAL_OP;
    } else if (op == "raw") {
      auto hex = a.Text("bytes");
      if (!hex) Fail(at_, "missing bytes=HEX (opcode byte first, length byte computed)");
      std::vector<uint8_t> bytes;
      Hex(*hex, bytes);
      if (bytes.empty()) Fail(at_, "raw needs at least the opcode byte");
      // The first byte becomes the opcode and the rest the body: bytes=AABBCC is emitted as AA 04
      // BB CC. The source must not contain a length byte.
      opcode = bytes[0];
      b.assign(bytes.begin() + 1, bytes.end());
      rule = ScopeRule::Optional;
    } else {
      Fail(at_, "unknown opcode '" + op + "'; see hiipack --help");
    }
  }

  // Appends the name and the zero byte that ends it. Spaces and control characters are refused
  // along with non-ASCII bytes.
  void PutName(Args& a, std::vector<uint8_t>& b) {
    auto name = a.Text("name");
    if (!name || name->empty()) Fail(at_, "missing name=");
    for (char c : *name) {
      if (static_cast<uint8_t>(c) < 0x21 || static_cast<uint8_t>(c) > 0x7E) Fail(at_, "varstore names are ASCII");
      b.push_back(static_cast<uint8_t>(c));
    }
    b.push_back(0);
  }

  // Appends to out, so bytes already there are kept. Each pair is parsed as a number of its own:
  // '0AFF' becomes 0A, FF. Empty text adds nothing.
  void Hex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) Fail(at_, "hex bytes come in pairs of digits");
    for (size_t i = 0; i < text.size(); i += 2) {
      out.push_back(static_cast<uint8_t>(ParseNumber(at_, "0x" + text.substr(i, 2), 0xFF, "hex bytes")));
    }
  }

  Location at_;
  std::vector<uint8_t> out_;
  std::vector<Frame> stack_;
  bool sawFormSet_ = false;
};

}  // namespace

// A new Compiler for each file, so scopes, line numbers and the one-formset rule do not carry over
// from one file to the next.
std::vector<uint8_t> CompileForms(const std::string& text, const std::string& fileName) {
  return Compiler(fileName).Run(text);
}

// Kept by hand beside Encode: a change to an opcode or its keys there has to be repeated here.
const char* FormsReference() {
  return "Forms file: one opcode per line; a trailing '{' opens the opcode's scope, a line '}'\n"
         "closes it (EFI_IFR_END). '#' starts a comment. Keys in [] are optional.\n"
         "  formset guid=G title=ID [help=ID] [class=G[,G...]] {   (scope required)\n"
         "  form id=N title=ID {                                   (scope required)\n"
         "  class value=N | subclass value=N | label number=N      (GUID extension opcodes, 21 bytes)\n"
         "  guid guid=G [data=HEX]                                 (generic GUID opcode)\n"
         "  defaultstore id=N [name=ID]\n"
         "  varstore guid=G id=N size=N name=ASCII\n"
         "  varstore-efi guid=G id=N attributes=N size=N name=ASCII\n"
         "  subtitle prompt=ID [help=ID] [flags=N]\n"
         "  text prompt=ID [help=ID] [text=ID]\n"
         "  QUESTION keys: prompt=ID [help=ID] qid=N varid=N [offset=N] [flags=callback|reset-required|read-only|...]\n"
         "  oneof QUESTION [size=1|2|4|8] [min=N max=N step=N] {   then option/default lines\n"
         "    option text=ID value=N [flags=default|default-mfg]\n"
         "    default value=N [store=N]\n"
         "  numeric QUESTION [size=..] [min=N max=N step=N] [display=dec|hex|signed] [{]\n"
         "  checkbox QUESTION [default=default|default-mfg] [{]\n"
         "  string QUESTION [min=N] max=N [multi-line=0|1] [{]\n"
         "  password QUESTION [min=N] max=N [{]\n"
         "  action prompt=ID [help=ID] qid=N [varid=N offset=N flags=..] [config=ID] [{]\n"
         "  ref prompt=ID [help=ID] qid=N form=N [varid=N offset=N flags=..] [{]   (alias: goto)\n"
         "  suppressif { | grayoutif { | disableif {   expression opcodes first, then statements\n"
         "  eq-id-val qid=N value=N | eq-id-id qid1=N qid2=N | eq-id-list qid=N values=N,N,...\n"
         "  and | or | not | true | false | one | zero | equal | uint8 value=N | uint16 value=N\n"
         "  question-ref qid=N\n"
         "  raw bytes=HEX [{]        (opcode byte then body; the length byte is computed)\n";
}

}  // namespace hiipack
