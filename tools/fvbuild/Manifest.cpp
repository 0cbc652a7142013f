/*
 * Turns manifest text into a Manifest, a tree of volume, file and section specs that BuildVolume
 * takes. The Parser constructor first cuts the text into lines of words. ParseVolume, Section and
 * ParseSectionList then call one another for nested blocks and share one cursor, next_, that only
 * moves forward, so each block consumes its own `end`. GUID names are resolved as lines are read,
 * so a `guid` line must stand before its first use. The first error throws and ends the parse.
 */
#include "Manifest.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Depex.h"
#include "Encoders.h"
#include "PeConvert.h"
#include "Tokens.h"
#include "Words.h"
#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolume.h"
#include "uefi/Guids.h"

namespace fvbuild {

std::string Location::Describe() const {
  if (line == 0) return path.empty() ? std::string("<memory>") : path;
  return (path.empty() ? std::string("<memory>") : path) + ":" + std::to_string(line);
}

// Puts the place in front of the message and throws, so callers can rely on control not coming
// back; main catches the Error and exits with 1.
void Fail(const Location& where, const std::string& what) {
  throw Error(where.Describe() + ": " + what);
}

namespace {

// Split stores only lines with at least one word, so tokens[0] exists in each stored line and the
// methods below read it unchecked.
struct Line {
  int number = 0;
  std::vector<Word> tokens;
  std::string rest;  // raw text after the first two tokens (for depex)
};

// One row of a keyword table. The tables also supply the lists of accepted words in error
// messages, in row order.
struct NamedValue {
  const char* name;
  uint32_t value;
};

// FileType falls back to a plain number when no row matches, so a type without a name here can
// still be written.
constexpr NamedValue kFileTypes[] = {
    {"raw", EFI_FV_FILETYPE_RAW},
    {"freeform", EFI_FV_FILETYPE_FREEFORM},
    {"security-core", EFI_FV_FILETYPE_SECURITY_CORE},
    {"pei-core", EFI_FV_FILETYPE_PEI_CORE},
    {"dxe-core", EFI_FV_FILETYPE_DXE_CORE},
    {"peim", EFI_FV_FILETYPE_PEIM},
    {"driver", EFI_FV_FILETYPE_DRIVER},
    {"combined-peim-driver", EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER},
    {"application", EFI_FV_FILETYPE_APPLICATION},
    {"mm", EFI_FV_FILETYPE_MM},
    {"fv-image", EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE},
    {"combined-mm-dxe", EFI_FV_FILETYPE_COMBINED_MM_DXE},
    {"mm-core", EFI_FV_FILETYPE_MM_CORE},
    {"mm-standalone", EFI_FV_FILETYPE_MM_STANDALONE},
    {"mm-core-standalone", EFI_FV_FILETYPE_MM_CORE_STANDALONE},
    {"pad", EFI_FV_FILETYPE_FFS_PAD},
};

// The `attributes` line ORs these together and accepts numbers among the names, which covers bits
// that have no row.
constexpr NamedValue kVolumeAttributes[] = {
    {"read-disabled-cap", EFI_FVB2_READ_DISABLED_CAP},
    {"read-enabled-cap", EFI_FVB2_READ_ENABLED_CAP},
    {"read-status", EFI_FVB2_READ_STATUS},
    {"write-disabled-cap", EFI_FVB2_WRITE_DISABLED_CAP},
    {"write-enabled-cap", EFI_FVB2_WRITE_ENABLED_CAP},
    {"write-status", EFI_FVB2_WRITE_STATUS},
    {"lock-cap", EFI_FVB2_LOCK_CAP},
    {"lock-status", EFI_FVB2_LOCK_STATUS},
    {"sticky-write", EFI_FVB2_STICKY_WRITE},
    {"memory-mapped", EFI_FVB2_MEMORY_MAPPED},
    {"read-lock-cap", EFI_FVB2_READ_LOCK_CAP},
    {"read-lock-status", EFI_FVB2_READ_LOCK_STATUS},
    {"write-lock-cap", EFI_FVB2_WRITE_LOCK_CAP},
    {"write-lock-status", EFI_FVB2_WRITE_LOCK_STATUS},
};

// Logical state bits for each `state` word (before polarity).
constexpr NamedValue kFileStates[] = {
    {"valid", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID},
    {"under-construction", EFI_FILE_HEADER_CONSTRUCTION},
    {"header-only", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID},
    {"marked-for-update",
     EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | EFI_FILE_MARKED_FOR_UPDATE},
    {"deleted", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID |
                    EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED},
    {"header-invalid", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_HEADER_INVALID},
};

// Taking the array by reference lets N be deduced, so rows can be added without updating a count.
// The match is exact, including case, and null means no row matched.
template <size_t N>
const NamedValue* FindNamed(const NamedValue (&table)[N], const std::string& name) {
  for (const NamedValue& entry : table) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

template <size_t N>
std::string NameList(const NamedValue (&table)[N]) {
  std::string list;
  for (const NamedValue& entry : table) list += (list.empty() ? "" : ", ") + std::string(entry.name);
  return list;
}

// Reads decimal or 0x digits with an optional K, M or G suffix in either case, and yields nullopt
// for anything else, including a value over 64 bits. For example 0x10K drops the K, reads hex 10
// as 16 and returns 16 * 1024 = 16384.
std::optional<uint64_t> ParseNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string digits = text;
  uint64_t scale = 1;
  char last = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
  bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
  if (last == 'K' || last == 'M' || last == 'G') {
    scale = last == 'K' ? 1024ull : last == 'M' ? 1024ull * 1024 : 1024ull * 1024 * 1024;
    // K, M and G are not hex digits, so removing the suffix cannot eat part of a hex number.
    digits.pop_back();
  }
  if (hex) digits = digits.substr(2);
  // Catches input with a prefix or suffix but no digits, such as "K" or "0xK".
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && std::isxdigit(static_cast<unsigned char>(c))) {
      d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    uint64_t next = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Unsigned arithmetic wraps, so dividing back reveals an overflow. For 18446744073709551616
    // the last step has value 1844674407370955161 and digit 6, next wraps to 0, and 0 / 10 differs
    // from value.
    if (next / (hex ? 16 : 10) != value) return std::nullopt;
    value = next;
  }
  // Tested before multiplying, because the product would wrap: 17179869183G still fits,
  // 17179869184G is exactly 2^64 and is refused.
  if (value > UINT64_MAX / scale) return std::nullopt;
  return value * scale;
}

// UTF-8 text to NUL-terminated UCS-2, little-endian.
Bytes Ucs2(const std::string& text, const Location& where) {
  // The lead byte gives the sequence length and its payload bits, and each following byte adds six
  // more. E2 82 AC becomes 2, then 0x82, then 0x20AC, stored as AC 20. Three bytes carry at most
  // 16 bits, so the result fits one UCS-2 unit; longer sequences are refused.
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t code;
    size_t length;
    if (c < 0x80) {
      code = c, length = 1;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F, length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F, length = 3;
    } else {
      Fail(where, "the text has a character outside UCS-2 (or is not UTF-8); use characters of the basic plane");
    }
    // Must come before the loop below, which would otherwise read past the end when the text stops
    // inside a character.
    if (i + length > text.size()) Fail(where, "the text is not valid UTF-8");
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(static_cast<uint8_t>(code));
    out.push_back(static_cast<uint8_t>(code >> 8));
    i += length;
  }
  // The terminator is written for empty text too, so the result has at least two bytes.
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Works for one parse: the constructor fills lines_, and Parse consumes them and moves the result
// out. Member functions such as Error and Word hide the types of the same name inside this class,
// so the exception type would need its namespace in front here.
class Parser {
 public:
  Parser(std::string_view text, std::string path, std::string baseDir)
      : path_(std::move(path)), baseDir_(std::move(baseDir)) {
    // Runs after path_ is set, because Tokenize puts the path into the locations it hands out.
    Split(text);
  }

  Manifest Parse() {
    // Defined before any line is read, so the name works from the first line on and a manifest's
    // own `guid apriori ...` is refused as already taken.
    manifest_.names.Define("apriori", EFI_APRIORI_GUID);
    manifest_.volume.where = {path_, 0};
    ParseVolume(manifest_.volume, 0);
    // A member is not moved implicitly on return; without std::move the whole spec tree, file data
    // included, would be copied.
    return std::move(manifest_);
  }

 private:
  // --- Lines and tokens ------------------------------------------------------
  void Split(std::string_view text) {
    int number = 0;
    size_t start = 0;
    // With <=, text that ends in a line break yields one last empty line, which is dropped below.
    // When no break is left, end becomes text.size() and start passes it, which ends the loop.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      ++number;
      Line line = Tokenize(text.substr(start, end - start), number);
      // Lines without words are dropped but still counted, so the stored numbers match what an
      // editor shows.
      if (!line.tokens.empty()) lines_.push_back(std::move(line));
      start = end + 1;
    }
  }

  Line Tokenize(std::string_view text, int number) {
    Line line;
    line.number = number;
    line.tokens = SplitWords(text, {path_, number});
    if (line.tokens.size() > 2) {
      // Cuts from the source text at the third word, so spacing and parentheses stay as written.
      // `section depex a OR b # note` leaves "a OR b " once the comment is removed.
      line.rest = std::string(text.substr(line.tokens[2].offset));
      // Depex text stops at a comment too.
      if (auto hash = line.rest.find('#'); hash != std::string::npos) line.rest.resize(hash);
    }
    return line;
  }

  Location Where(const Line& line) const { return {path_, line.number}; }

  // Marked noreturn so that value-returning methods may end in an Error call without a return
  // statement after it.
  [[noreturn]] void Error(const Line& line, const std::string& what) { Fail(Where(line), what); }

  // Checked access to a word: index 0 is the keyword, so the first value is index 1. The text in
  // `what` completes the sentence "`keyword` needs ...".
  const std::string& Word(const Line& line, size_t index, const char* what) {
    if (index >= line.tokens.size()) Error(line, "`" + line.tokens[0].text + "` needs " + what);
    return line.tokens[index].text;
  }

  // The count includes the keyword itself, so `block COUNT LENGTH` expects 3. Callers run this
  // first and can then index the words directly.
  void ExpectCount(const Line& line, size_t count, const char* usage) {
    if (line.tokens.size() != count) Error(line, std::string("wrong number of values; write `") + usage + "`");
  }

  uint64_t Number(const Line& line, size_t index, const char* what) {
    const std::string& text = Word(line, index, what);
    auto value = ParseNumber(text);
    if (!value) Error(line, "'" + text + "' is not a number; write for example 16, 0x1000, 4K or 1M");
    return *value;
  }

  // Narrowing without the test would drop high bits silently: 4G is 2^32 and would turn into 0.
  uint32_t Number32(const Line& line, size_t index, const char* what) {
    uint64_t value = Number(line, index, what);
    if (value > 0xFFFFFFFFull) Error(line, "the value " + line.tokens[index].text + " does not fit in 32 bits");
    return static_cast<uint32_t>(value);
  }

  // Accepts the text form or a name known so far; a name defined further down the manifest is
  // still unknown here.
  EFI_GUID Guid(const Line& line, size_t index) {
    const std::string& text = Word(line, index, "a GUID");
    auto guid = manifest_.names.Resolve(text);
    if (!guid) {
      Error(line, "'" + text +
                      "' is neither a GUID nor a known name; write 8-4-4-4-12 hex digits or define it "
                      "first with `guid NAME <guid>`");
    }
    return *guid;
  }

  // --- Data sources ---------------------------------------------------------------
  Bytes Source(const Line& line, size_t index) {
    const std::string& kind = Word(line, index, "a data source (file, text, hex, fill, guids, tokens or token-names)");
    size_t next = index + 1;
    if (kind == "file") {
      if (line.tokens.size() != next + 1) Error(line, "write `file PATH` (quote paths with spaces)");
      return ReadFile(line, line.tokens[next].text);
    }
    if (kind == "text") {
      if (line.tokens.size() != next + 1) Error(line, "write `text \"...\"`");
      const std::string& text = line.tokens[next].text;
      return Bytes(text.begin(), text.end());
    }
    if (kind == "hex") {
      std::string digits;
      // The words are joined before pairing, so digits may be grouped freely: `hex 0 12 3` gives
      // 01 23.
      for (size_t i = next; i < line.tokens.size(); ++i) digits += line.tokens[i].text;
      if (digits.empty() || digits.size() % 2 != 0) Error(line, "`hex` needs an even number of hex digits");
      Bytes out;
      for (size_t i = 0; i < digits.size(); i += 2) {
        auto value = ParseNumber("0x" + digits.substr(i, 2));
        // ParseNumber alone is not enough, because it takes suffixes: the pair "1K" would read as
        // 0x1K = 1024 and be cut to 0. Both characters must therefore be hex digits.
        if (!value || !std::isxdigit(static_cast<unsigned char>(digits[i])) ||
            !std::isxdigit(static_cast<unsigned char>(digits[i + 1]))) {
          Error(line, "'" + digits.substr(i, 2) + "' in `hex` is not a hex byte");
        }
        out.push_back(static_cast<uint8_t>(*value));
      }
      return out;
    }
    if (kind == "fill") {
      if (line.tokens.size() != next + 2) Error(line, "write `fill BYTE COUNT`, for example `fill 0xA5 17M`");
      uint64_t value = Number(line, next, "a byte value");
      uint64_t count = Number(line, next + 1, "a byte count");
      if (value > 0xFF) Error(line, "the fill value must be a byte (0 to 0xFF)");
      // The limit is inclusive, so `fill 0 4G` passes; it stops a mistyped count before the memory
      // is requested.
      if (count > (1ull << 32)) Error(line, "the fill count is over 4 GiB");
      return Bytes(count, static_cast<uint8_t>(value));
    }
    // Token databases from a readable description (Tokens.h): the stored
    // database, or its name table without the leading sub-type GUID (a
    // freeform section adds it).
    if (kind == "tokens" || kind == "token-names") {
      if (line.tokens.size() != next + 1) Error(line, "write `" + kind + " PATH` (a token description)");
      const std::string& name = line.tokens[next].text;
      // Same path rule as ReadFile: an absolute path, or an empty baseDir_, leaves the name as it
      // is.
      std::string full = (!name.empty() && name[0] == '/') || baseDir_.empty() ? name : baseDir_ + "/" + name;
      BuiltTokens built = BuildTokens(LoadTokenDescription(full));
      if (kind == "tokens") return built.database;
      return Bytes(built.nameTable.begin() + sizeof(EFI_GUID), built.nameTable.end());
    }
    if (kind == "guids") {
      Bytes out;
      for (size_t i = next; i < line.tokens.size(); ++i) {
        EFI_GUID guid = Guid(line, i);
        // Copies the GUID as it lies in memory, 16 bytes each, with its first three fields in host
        // byte order.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&guid);
        out.insert(out.end(), bytes, bytes + sizeof(guid));
      }
      return out;
    }
    Error(line, "'" + kind +
                    "' is not a data source; use file PATH, text \"...\", hex DIGITS, fill BYTE COUNT, "
                    "guids GUID..., tokens PATH or token-names PATH");
  }

  Bytes ReadFile(const Line& line, const std::string& name) {
    std::string full = (!name.empty() && name[0] == '/') || baseDir_.empty() ? name : baseDir_ + "/" + name;
    std::ifstream in(full, std::ios::binary);
    if (!in)
      Error(line, "cannot read '" + full + "'; check the path (relative paths start at the manifest's directory)");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // --- Structure ----------------------------------------------------------------
  bool VolumeSetting(VolumeSpec& volume, const Line& line) {
    // Returns false only when the keyword is not a volume setting, so ParseVolume can try
    // something else; a known keyword with a bad value throws.
    const std::string& key = line.tokens[0].text;
    if (key == "file-system") {
      ExpectCount(line, 2, "file-system ffs2|ffs3");
      const std::string& value = line.tokens[1].text;
      if (value != "ffs2" && value != "ffs3") Error(line, "file system '" + value + "' is unknown; use ffs2 or ffs3");
      volume.ffs3 = value == "ffs3";
    } else if (key == "name") {
      ExpectCount(line, 2, "name GUID");
      volume.name = Guid(line, 1);
    } else if (key == "used-size") {
      ExpectCount(line, 1, "used-size");
      volume.usedSizeEntry = true;
    } else if (key == "erase-polarity") {
      ExpectCount(line, 2, "erase-polarity 0|1");
      uint64_t value = Number(line, 1, "0 or 1");
      if (value > 1) Error(line, "erase polarity must be 0 or 1");
      volume.erasePolarity = static_cast<int>(value);
    } else if (key == "alignment") {
      ExpectCount(line, 2, "alignment BYTES");
      volume.alignment = Number32(line, 1, "a power of two");
      volume.alignmentWhere = Where(line);
      // A power of two has a single bit set: 4096 & 4095 is 0, while 12 & 11 is 8. Zero would pass
      // that test, so it is checked separately.
      if (volume.alignment == 0 || (volume.alignment & (volume.alignment - 1))) {
        Error(line, "volume alignment must be a power of two, for example 8, 4K or 64K");
      }
    } else if (key == "weak-alignment") {
      ExpectCount(line, 1, "weak-alignment");
      volume.weakAlignment = true;
    } else if (key == "attributes") {
      if (line.tokens.size() < 2) Error(line, "write `attributes NAME...`, names: " + NameList(kVolumeAttributes));
      // Clears the field first, so the line replaces the attributes instead of adding to them, and
      // a second `attributes` line replaces the first. The flag keeps an explicit 0 apart from no
      // line at all.
      volume.attributes = 0;
      volume.attributesGiven = true;
      for (size_t i = 1; i < line.tokens.size(); ++i) {
        if (const NamedValue* named = FindNamed(kVolumeAttributes, line.tokens[i].text)) {
          volume.attributes |= named->value;
        } else if (auto value = ParseNumber(line.tokens[i].text); value && *value <= 0xFFFFFFFFull) {
          volume.attributes |= static_cast<uint32_t>(*value);
        } else {
          Error(line, "'" + line.tokens[i].text +
                          "' is not a volume attribute; use a number or one of: " + NameList(kVolumeAttributes));
        }
      }
    } else if (key == "block-size") {
      ExpectCount(line, 2, "block-size BYTES");
      volume.blockSize = Number32(line, 1, "a size");
      volume.layoutWhere = Where(line);
    } else if (key == "size") {
      ExpectCount(line, 2, "size BYTES");
      volume.size = Number(line, 1, "a size");
      volume.layoutWhere = Where(line);
    } else if (key == "block") {
      ExpectCount(line, 3, "block COUNT LENGTH");
      // Each `block` line appends one run in manifest order; `block 16 4K` describes 16 * 4096 =
      // 65536 bytes.
      volume.blocks.push_back({Number32(line, 1, "a block count"), Number32(line, 2, "a block length")});
      volume.layoutWhere = Where(line);
    } else {
      return false;
    }
    return true;
  }

  // Follows the same contract as VolumeSetting: false means the keyword is not a file setting, and
  // bad values throw.
  bool FileSetting(FileSpec& file, const Line& line) {
    const std::string& key = line.tokens[0].text;
    if (key == "alignment") {
      ExpectCount(line, 2, "alignment BYTES");
      file.alignment = Number32(line, 1, "a power of two");
      if (file.alignment == 0 || (file.alignment & (file.alignment - 1))) {
        Error(line, "file alignment must be a power of two, for example 16, 4K or 64K");
      }
    } else if (key == "checksum") {
      ExpectCount(line, 1, "checksum");
      file.checksum = true;
    } else if (key == "fixed") {
      ExpectCount(line, 1, "fixed");
      file.fixed = true;
    } else if (key == "large") {
      ExpectCount(line, 1, "large");
      file.large = true;
    } else if (key == "state") {
      ExpectCount(line, 2, "state NAME");
      const NamedValue* named = FindNamed(kFileStates, line.tokens[1].text);
      if (!named)
        Error(line, "file state '" + line.tokens[1].text + "' is unknown; use one of: " + NameList(kFileStates));
      // The table holds complete bit sets, so one word is enough: `deleted` stores 0x01 + 0x02 +
      // 0x04 + 0x08 + 0x10 = 0x1F.
      file.state = static_cast<uint8_t>(named->value);
    } else if (key == "data") {
      if (!file.rawContent) Error(line, "`data` lines belong to raw files; use `section raw ...` in other files");
      Bytes bytes = Source(line, 1);
      // Repeated `data` lines join up in order, with no padding between them.
      file.data.insert(file.data.end(), bytes.begin(), bytes.end());
    } else {
      return false;
    }
    return true;
  }

  // Parses lines of one volume until its `end` (nested) or the end of text.
  void ParseVolume(VolumeSpec& volume, int openedOn) {
    // Null until the first `file` line, and this decides how settings are read. It is local to the
    // call, so a nested volume starts again with its own settings while the outer call keeps its
    // current file.
    FileSpec* file = nullptr;
    while (next_ < lines_.size()) {
      // The reference stays valid across nested calls because lines_ does not change after
      // construction. The cursor moves on before the line is handled, so a nested call starts at
      // the line after its opener.
      const Line& line = lines_[next_++];
      const std::string& key = line.tokens[0].text;
      if (key == "end") {
        ExpectCount(line, 1, "end");
        // An openedOn of 0 marks the top-level volume, which ends with the text and not with
        // `end`.
        if (openedOn == 0) Error(line, "`end` without an open block; remove it");
        return;
      }
      // Allowed in any volume and between the settings of a file, which stays open. The value must
      // be in text form, so a name cannot be an alias of another name. All volumes share one name
      // table, so a name defined in a nested volume remains known after it.
      if (key == "guid") {
        ExpectCount(line, 3, "guid NAME GUID");
        auto guid = ParseGuidText(line.tokens[2].text);
        if (!guid) Error(line, "'" + line.tokens[2].text + "' is not a GUID; write 8-4-4-4-12 hex digits");
        if (!manifest_.names.Define(line.tokens[1].text, *guid)) {
          Error(line, "the name '" + line.tokens[1].text + "' is already defined; pick another name");
        }
        continue;
      }
      if (key == "file") {
        ExpectCount(line, 3, "file TYPE GUID");
        volume.files.emplace_back();
        // Points into the vector, so it would dangle after the next emplace_back; it is set anew
        // right after each one.
        file = &volume.files.back();
        file->where = Where(line);
        file->type = FileType(line);
        // Decided from the numeric type, so a raw file written as a number is treated like one
        // written by name. Pad files count as raw too: they take `data` lines and refuse `section`
        // lines.
        file->rawContent = file->type == EFI_FV_FILETYPE_RAW || file->type == EFI_FV_FILETYPE_FFS_PAD;
        file->name = Guid(line, 2);
        continue;
      }
      if (key == "section") {
        if (!file) Error(line, "a `section` before any `file`; start the file with `file TYPE GUID`");
        if (file->rawContent)
          Error(line, "a raw file holds bytes, not sections; use `data` lines or another file type");
        file->sections.push_back(Section(line));
        continue;
      }
      // The order of these tests matters because `alignment` is both a volume and a file setting:
      // before the first file it sets the volume, afterwards the current file.
      if (!file && VolumeSetting(volume, line)) continue;
      if (file && FileSetting(*file, line)) continue;
      // Reached only for keywords that FileSetting does not know. The call serves to recognise a
      // misplaced volume setting; what it stores does not matter, since the error follows at once.
      if (file && VolumeSetting(volume, line)) {
        Error(line, "volume setting `" + key + "` after the first file; move it above the first `file` line");
      }
      Error(line, "'" + key + "' is not a " + (file ? "file" : "volume") +
                      " setting; see `fvbuild --help` for the manifest format");
    }
    // The text ran out inside a nested volume; the error names the opening line, as the end of the
    // text would not show which block is open.
    if (openedOn != 0) {
      Fail({path_, openedOn}, "the fv-image volume opened here has no `end`; close it with an `end` line");
    }
  }

  // Reads word 1 directly, relying on the count check in ParseVolume. Numbers must be 1 to 0xFF,
  // because the type is stored in one byte.
  uint8_t FileType(const Line& line) {
    const std::string& text = line.tokens[1].text;
    if (const NamedValue* named = FindNamed(kFileTypes, text)) return static_cast<uint8_t>(named->value);
    if (auto value = ParseNumber(text); value && *value >= 1 && *value <= 0xFF) return static_cast<uint8_t>(*value);
    Error(line, "file type '" + text + "' is unknown; use a number or one of: " + NameList(kFileTypes));
  }

  // Collects the children of one encapsulation and consumes its `end`. Section handles deeper
  // levels, so an `end` seen here belongs to this list.
  void ParseSectionList(std::vector<SectionSpec>& list, int openedOn) {
    while (next_ < lines_.size()) {
      const Line& line = lines_[next_++];
      const std::string& key = line.tokens[0].text;
      if (key == "end") {
        ExpectCount(line, 1, "end");
        return;
      }
      if (key != "section") {
        Error(line, "only `section` lines and `end` may stand inside the encapsulation opened on line " +
                        std::to_string(openedOn) + "; add the missing `end` before this line");
      }
      list.push_back(Section(line));
    }
    Fail({path_, openedOn}, "the encapsulation section opened here has no `end`; close it with an `end` line");
  }

  // Fills the fields that all sections share; the encapsulations start from it too, with an empty
  // body, and set the rest afterwards.
  SectionSpec Leaf(const Line& line, uint8_t type, Bytes body) {
    SectionSpec section;
    section.type = type;
    section.body = std::move(body);
    section.where = Where(line);
    return section;
  }

  // Builds one section from its line. Leaf kinds return with their bytes; a bare `fv-image` and
  // the encapsulations read on through next_ until their `end`, so the cursor may be many lines
  // further on when this returns.
  SectionSpec Section(const Line& line) {
    const std::string& kind = Word(line, 1, "a section kind");
    Location where = Where(line);
    // Only the unquoted word is the keyword. It takes up word 2, so the data source starts at word
    // 3 here and not at 2.
    if (kind == "te" && line.tokens.size() > 2 && !line.tokens[2].quoted && line.tokens[2].text == "from-pe") {
      Bytes pe = Source(line, 3);
      // The converter's own exception carries no manifest position, so it is turned into an Error
      // that names this line.
      try {
        return Leaf(line, EFI_SECTION_TE, peconv::PeToTe(pe));
      } catch (const peconv::Error& error) {
        Error(line, std::string("cannot convert the image to TE: ") + error.what());
      }
    }
    if (kind == "pe32" || kind == "te") {
      Bytes body = Source(line, 2);
      const char* signature = kind == "pe32" ? "MZ" : "VZ";
      // The size test comes first, so empty or one-byte data is reported instead of read out of
      // bounds.
      if (body.size() < 2 || body[0] != signature[0] || body[1] != signature[1]) {
        Error(line, "the " + kind + " data does not start with the " + signature + " signature of a " +
                        (kind == "pe32" ? "PE32 image" : "TE image") + "; give the image file, or use `section raw`");
      }
      return Leaf(line, kind == "pe32" ? EFI_SECTION_PE32 : EFI_SECTION_TE, std::move(body));
    }
    if (kind == "raw") return Leaf(line, EFI_SECTION_RAW, Source(line, 2));
    if (kind == "depex") {
      // The expression may be written bare or as one quoted text.
      bool quoted = line.tokens.size() == 3 && line.tokens[2].quoted;
      // A quoted expression comes from the word's text; a bare one spans several words, so the raw
      // remainder of the line is used.
      return Leaf(line, EFI_SECTION_DXE_DEPEX,
                  CompileDepex(quoted ? line.tokens[2].text : line.rest, manifest_.names, where));
    }
    if (kind == "ui") {
      ExpectCount(line, 3, "section ui \"NAME\"");
      return Leaf(line, EFI_SECTION_USER_INTERFACE, Ucs2(line.tokens[2].text, where));
    }
    if (kind == "version") {
      if (line.tokens.size() < 3 || line.tokens.size() > 4) Error(line, "write `section version BUILD [\"TEXT\"]`");
      uint64_t build = Number(line, 2, "a build number");
      if (build > 0xFFFF) Error(line, "the build number must fit in 16 bits (0 to 65535)");
      // The build number comes first, low byte first: 300 is 0x012C and is stored as 2C 01.
      // Without text the body still gets the two-byte terminator, four bytes in all.
      Bytes body = {static_cast<uint8_t>(build), static_cast<uint8_t>(build >> 8)};
      Bytes text = Ucs2(line.tokens.size() == 4 ? line.tokens[3].text : "", where);
      body.insert(body.end(), text.begin(), text.end());
      return Leaf(line, EFI_SECTION_VERSION, std::move(body));
    }
    if (kind == "freeform") {
      EFI_GUID subtype = Guid(line, 2);
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&subtype);
      // The subtype GUID leads the body and the data follows it; without a source the section
      // holds the GUID alone.
      Bytes body(bytes, bytes + sizeof(subtype));
      if (line.tokens.size() > 3) {
        Bytes data = Source(line, 3);
        body.insert(body.end(), data.begin(), data.end());
      }
      return Leaf(line, EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(body));
    }
    if (kind == "custom") {
      uint64_t type = Number(line, 2, "a section type number");
      if (type == 0 || type > 0xFF) Error(line, "the section type must be 1 to 0xFF");
      // These two types need children and extra header fields, which a leaf built from plain bytes
      // would lack.
      if (type == EFI_SECTION_COMPRESSION || type == EFI_SECTION_GUID_DEFINED) {
        Error(line, "`custom` makes leaf sections; use `section compress` or `section guid` for encapsulations");
      }
      return Leaf(line, static_cast<uint8_t>(type), line.tokens.size() > 3 ? Source(line, 3) : Bytes{});
    }
    if (kind == "fv-image") {
      SectionSpec section = Leaf(line, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, {});
      section.kind = SectionKind::FvImage;
      // With a source the section holds ready bytes, its volume stays unset and no `end` is read;
      // without one the following lines describe the volume.
      if (line.tokens.size() > 2) {
        section.body = Source(line, 2);
        return section;
      }
      section.volume = std::make_shared<VolumeSpec>();
      section.volume->where = where;
      // A non-zero line number tells ParseVolume that it must find an `end`, and is the place
      // reported if there is none.
      ParseVolume(*section.volume, line.number);
      return section;
    }
    // Type 0 is a placeholder: each branch below sets the real type, and an unknown kind throws.
    SectionSpec section = Leaf(line, 0, {});
    if (kind == "compress") {
      ExpectCount(line, 3, "section compress none|standard");
      const std::string& how = line.tokens[2].text;
      if (how != "none" && how != "standard") Error(line, "compression '" + how + "' is unknown; use none or standard");
      section.kind = SectionKind::Compression;
      section.type = EFI_SECTION_COMPRESSION;
      section.compressionType = how == "none" ? EFI_NOT_COMPRESSED : EFI_STANDARD_COMPRESSION;
    } else if (kind == "lzma") {
      ExpectCount(line, 2, "section lzma");
      section.kind = SectionKind::GuidDefined;
      section.type = EFI_SECTION_GUID_DEFINED;
      // Same result as a `section guid` with this GUID and processing-required, except that it
      // also names the encoder for the children.
      section.guid = LzmaSectionGuid;
      section.guidAttributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
      section.encoder = kLzmaCompressor;
    } else if (kind == "guid") {
      section.kind = SectionKind::GuidDefined;
      section.type = EFI_SECTION_GUID_DEFINED;
      section.guid = Guid(line, 2);
      for (size_t i = 3; i < line.tokens.size(); ++i) {
        const std::string& flag = line.tokens[i].text;
        if (flag == "processing-required") {
          section.guidAttributes |= EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
        } else if (flag == "auth-status-valid") {
          section.guidAttributes |= EFI_GUIDED_SECTION_AUTH_STATUS_VALID;
        } else {
          Error(line, "'" + flag +
                          "' is not a GUID-defined section attribute; use processing-required or "
                          "auth-status-valid");
        }
      }
    } else {
      Error(line, "section kind '" + kind +
                      "' is unknown; use pe32, te, raw, depex, ui, version, freeform, custom, "
                      "fv-image, compress, lzma or guid");
    }
    // The children are read last, once the opening line has been fully checked. With `section
    // lzma` around a bare `section fv-image`, the first `end` closes the volume and the second
    // closes the lzma section.
    ParseSectionList(section.children, line.number);
    return section;
  }

  std::string path_;
  std::string baseDir_;
  std::vector<Line> lines_;
  // Index of the next unread line, shared by all nesting levels; this is what lets an outer block
  // continue where an inner one stopped.
  size_t next_ = 0;
  Manifest manifest_;
};

}  // namespace

// The result owns its data, so `text` need only live until this returns. `path` is used for
// messages, while `baseDir` is where relative source paths start.
Manifest ParseManifest(std::string_view text, const std::string& path, const std::string& baseDir) {
  return Parser(text, path, baseDir).Parse();
}

Manifest LoadManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path + ": cannot read the manifest; check the path");
  // An empty file gives an empty string here, and so a manifest without files, not an error.
  std::stringstream text;
  text << in.rdbuf();
  // Sources are looked up next to the manifest, not in the working directory: fw/board.txt gives
  // "fw", and a bare board.txt gives ".".
  size_t slash = path.rfind('/');
  return ParseManifest(text.str(), path, slash == std::string::npos ? "." : path.substr(0, slash));
}

}  // namespace fvbuild
