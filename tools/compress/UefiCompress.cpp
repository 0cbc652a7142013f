/*
 * Compresses a buffer into the EFI format: an 8-byte size header, then a bit stream of
 * Huffman-coded blocks. The whole input is first parsed into literals and matches through hash
 * chains, and the token list is then cut into blocks. A block carries its own code tables, built
 * from its own token counts, while its matches may reach back into data of earlier blocks. Tables
 * travel as code lengths alone, so the codes assigned here must follow the same canonical order
 * the decoder uses.
 */
#include "UefiCompress.h"

#include <algorithm>
#include <array>
#include <queue>
#include <stdexcept>

namespace compress {

namespace {

constexpr unsigned kWindowBits = 14;  // position codes 0..14: 15 codes fit the 4-bit count
constexpr size_t kWindow = size_t{1} << kWindowBits;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kMaxMatch = 256;
constexpr unsigned kCharCodes = 256 + kMaxMatch + 1 - kMinMatch;  // 510
constexpr unsigned kCharCountBits = 9;
constexpr unsigned kExtraCodes = 19;
constexpr unsigned kExtraCountBits = 5;
constexpr unsigned kPositionCodes = kWindowBits + 1;
constexpr unsigned kMaxCodeLength = 16;
constexpr size_t kBlockCodes = 32768;  // below the 16-bit code count of a block header
constexpr unsigned kHashBits = 15;

struct Token {
  // A match of length 3 at distance 1 is {256, 0}, and the longest, 256, has code 509. Literals
  // leave this 0 and it is not sent.
  uint16_t code;      // literal byte, or 256 + length - 3
  uint16_t position;  // match: distance - 1
};

// Packs bits into bytes, most significant bit first. Finish hands the buffer away, so it ends the
// writer's use.
class BitWriter {
 public:
  // Sends the low `bits` bits of value; a width of 0 sends nothing, which the one-code tables rely
  // on.
  void Put(uint32_t value, unsigned bits) {
    for (unsigned i = bits; i > 0; --i) {
      current_ = static_cast<uint8_t>(current_ << 1 | ((value >> (i - 1)) & 1));
      if (++filled_ == 8) {
        out_.push_back(current_);
        current_ = 0;
        filled_ = 0;
      }
    }
  }
  std::vector<uint8_t> Finish() {
    // A partly filled last byte is padded with zeros on the right.
    if (filled_ != 0) out_.push_back(static_cast<uint8_t>(current_ << (8 - filled_)));
    filled_ = 0;
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uint8_t current_ = 0;
  unsigned filled_ = 0;
};

// Huffman code lengths of at most `limit` bits; unused symbols get 0. With
// a single used symbol the caller sends the one-code form instead.
std::vector<uint8_t> CodeLengths(const std::vector<uint32_t>& frequency, unsigned limit) {
  size_t n = frequency.size();
  std::vector<uint8_t> lengths(n, 0);
  std::vector<size_t> used;
  for (size_t i = 0; i < n; ++i) {
    if (frequency[i] != 0) used.push_back(i);
  }
  // All lengths stay 0 here, so coding the single symbol later costs no bits.
  if (used.size() < 2) return lengths;

  // Tree nodes: leaves first, then internal nodes; parent links give depths.
  std::vector<uint64_t> weight;
  std::vector<size_t> parent;
  using Item = std::pair<uint64_t, size_t>;
  // Smallest weight first; equal weights go by node index, which keeps the output deterministic.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  for (size_t symbol : used) {
    queue.push({frequency[symbol], weight.size()});
    weight.push_back(frequency[symbol]);
    parent.push_back(0);
  }
  while (queue.size() > 1) {
    Item a = queue.top();
    queue.pop();
    Item b = queue.top();
    queue.pop();
    size_t node = weight.size();
    weight.push_back(a.first + b.first);
    parent.push_back(0);
    parent[a.second] = parent[b.second] = node;
    queue.push({a.first + b.first, node});
  }
  size_t root = weight.size() - 1;
  std::vector<unsigned> depth(weight.size(), 0);
  // A parent is created after its children and so has the higher index. Walking down from the root
  // finds the parent's depth already set.
  for (size_t node = root; node-- > 0;) depth[node] = depth[parent[node]] + 1;

  std::vector<unsigned> count(limit + 1, 0);
  bool tooDeep = false;
  for (size_t leaf = 0; leaf < used.size(); ++leaf) {
    tooDeep |= depth[leaf] > limit;
    ++count[std::min(depth[leaf], limit)];
  }
  if (!tooDeep) {
    for (size_t leaf = 0; leaf < used.size(); ++leaf) lengths[used[leaf]] = static_cast<uint8_t>(depth[leaf]);
    return lengths;
  }
  // Clamping made the code over-full: move leaves down until the Kraft sum
  // is exact, then give the shortest lengths to the most frequent symbols.
  uint64_t total = 0;
  for (unsigned i = 1; i <= limit; ++i) total += uint64_t{count[i]} << (limit - i);
  // The total is in units of one longest code. Dropping a leaf at the limit and splitting a
  // shorter one into two a level lower keeps the leaf count and lowers the total by 1. With limit
  // 3 and depths 1, 2, 3, 4, 4, clamping gives 4 + 2 + 3 = 9. One round turns the counts 1, 1, 3
  // into 1, 0, 4, which sum to 8.
  while (total != (uint64_t{1} << limit)) {
    --count[limit];
    for (unsigned i = limit - 1; i > 0; --i) {
      if (count[i] != 0) {
        --count[i];
        count[i + 1] += 2;
        break;
      }
    }
    --total;
  }
  std::vector<size_t> order = used;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return frequency[a] > frequency[b]; });
  size_t next = 0;
  for (unsigned length = 1; length <= limit; ++length) {
    for (unsigned i = 0; i < count[length]; ++i) lengths[order[next++]] = static_cast<uint8_t>(length);
  }
  return lengths;
}

// Canonical codes in the decoder's order: by length, then by symbol.
std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  std::array<uint32_t, kMaxCodeLength + 2> start{};
  std::array<uint32_t, kMaxCodeLength + 1> count{};
  for (uint8_t length : lengths) ++count[length];
  // Start values are left-aligned to 16 bits, so a code is the top bits of its start. Lengths 1,
  // 2, 2 give starts 0 and 32768, hence codes 0, 10 and 11 in binary. Length 0 takes no part.
  for (unsigned i = 1; i <= kMaxCodeLength; ++i) start[i + 1] = start[i] + (count[i] << (kMaxCodeLength - i));
  std::vector<uint16_t> codes(lengths.size(), 0);
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
    unsigned length = lengths[symbol];
    if (length == 0) continue;
    codes[symbol] = static_cast<uint16_t>(start[length] >> (kMaxCodeLength - length));
    start[length] += 1u << (kMaxCodeLength - length);
  }
  return codes;
}

// Leaves `only` untouched when no symbol is used, so callers set it to 0 first. With several used
// symbols it holds the last.
unsigned UsedSymbols(const std::vector<uint32_t>& frequency, size_t* only) {
  unsigned used = 0;
  for (size_t i = 0; i < frequency.size(); ++i) {
    if (frequency[i] != 0) {
      ++used;
      *only = i;
    }
  }
  return used;
}

// Trailing zero lengths are not sent; the count tells the decoder where the list stops.
size_t TrimmedCount(const std::vector<uint8_t>& lengths) {
  size_t n = lengths.size();
  while (n > 0 && lengths[n - 1] == 0) --n;
  return n;
}

// The number of significant bits: 0 gives 0, 1 gives 1, 2 and 3 give 2, and 16383 gives 14.
unsigned PositionCode(uint32_t position) {
  unsigned code = 0;
  while (position != 0) {
    ++code;
    position >>= 1;
  }
  return code;
}

// One code length of the extra-set or position codes: 3 bits, or 7 as
// 111 followed by (length - 7) ones and a zero.
void PutSmallLength(BitWriter& out, unsigned length) {
  if (length < 7) {
    out.Put(length, 3);
    return;
  }
  out.Put(7, 3);
  // Length 9 thus becomes 111, 11, 0.
  for (unsigned i = 7; i < length; ++i) out.Put(1, 1);
  out.Put(0, 1);
}

void PutSmallLengths(BitWriter& out, const std::vector<uint8_t>& lengths, unsigned countBits, size_t special) {
  size_t n = TrimmedCount(lengths);
  out.Put(static_cast<uint32_t>(n), countBits);
  for (size_t i = 0; i < n;) {
    PutSmallLength(out, lengths[i++]);
    // The index has already moved on, so this holds once the first `special` lengths are out. Two
    // bits then say how many zero lengths, up to 3, are skipped. Passing SIZE_MAX turns this off.
    if (i == special) {
      size_t zeros = 0;
      while (i < lengths.size() && zeros < 3 && lengths[i] == 0) ++i, ++zeros;
      out.Put(static_cast<uint32_t>(zeros), 2);
    }
  }
}

// The character/length code lengths as extra-set symbols: a length L is
// L + 2; zero runs are 0 (one), 1 + 4 bits (3..18) or 2 + 9 bits (20..531).
struct ExtraSymbol {
  uint8_t symbol;
  uint16_t bits;
  uint8_t bitCount;
};

std::vector<ExtraSymbol> CharLengthSymbols(const std::vector<uint8_t>& lengths) {
  std::vector<ExtraSymbol> symbols;
  size_t n = TrimmedCount(lengths);
  for (size_t i = 0; i < n;) {
    unsigned length = lengths[i++];
    if (length != 0) {
      symbols.push_back({static_cast<uint8_t>(length + 2), 0, 0});
      continue;
    }
    // The list is trimmed, so a nonzero length follows the run. At most 509 zeros can occur, and
    // 509 - 20 fits the 9 extra bits.
    size_t run = 1;
    while (i < n && lengths[i] == 0) ++i, ++run;
    if (run <= 2) {
      for (size_t k = 0; k < run; ++k) symbols.push_back({0, 0, 0});
    } else if (run <= 18) {
      symbols.push_back({1, static_cast<uint16_t>(run - 3), 4});
    } else if (run == 19) {
      // 19 falls between the two run forms, so it goes out as one single zero and a run of 18.
      symbols.push_back({0, 0, 0});
      symbols.push_back({1, 15, 4});
    } else {
      symbols.push_back({2, static_cast<uint16_t>(run - 20), kCharCountBits});
    }
  }
  return symbols;
}

// A count of 0 marks a table with one symbol, which the decoder then yields without reading any
// code bits.
void PutSingleCode(BitWriter& out, size_t symbol, unsigned countBits) {
  out.Put(0, countBits);
  out.Put(static_cast<uint32_t>(symbol), countBits);
}

// Writes one block in the order the decoder needs it: token count, extra set, character lengths,
// position lengths, then the tokens. The extra set comes first because the character lengths are
// coded with it.
void PutBlock(BitWriter& out, const Token* tokens, size_t count, unsigned positionCountBits) {
  std::vector<uint32_t> charFrequency(kCharCodes, 0);
  std::vector<uint32_t> positionFrequency(kPositionCodes, 0);
  for (size_t i = 0; i < count; ++i) {
    ++charFrequency[tokens[i].code];
    // Literals have no position, so a block without matches leaves this table empty.
    if (tokens[i].code >= 256) ++positionFrequency[PositionCode(tokens[i].position)];
  }
  out.Put(static_cast<uint32_t>(count), 16);

  size_t onlyChar = 0;
  bool singleChar = UsedSymbols(charFrequency, &onlyChar) == 1;
  std::vector<uint8_t> charLengths = CodeLengths(charFrequency, kMaxCodeLength);
  if (singleChar) {
    PutSingleCode(out, 0, kExtraCountBits);  // the extra set is not used, but always present
    PutSingleCode(out, onlyChar, kCharCountBits);
  } else {
    std::vector<ExtraSymbol> symbols = CharLengthSymbols(charLengths);
    std::vector<uint32_t> extraFrequency(kExtraCodes, 0);
    for (const ExtraSymbol& s : symbols) ++extraFrequency[s.symbol];
    size_t onlyExtra = 0;
    std::vector<uint8_t> extraLengths = CodeLengths(extraFrequency, kMaxCodeLength);
    std::vector<uint16_t> extraCodes = CanonicalCodes(extraLengths);
    if (UsedSymbols(extraFrequency, &onlyExtra) == 1) {
      PutSingleCode(out, onlyExtra, kExtraCountBits);
    } else {
      PutSmallLengths(out, extraLengths, kExtraCountBits, 3);
    }
    out.Put(static_cast<uint32_t>(TrimmedCount(charLengths)), kCharCountBits);
    for (const ExtraSymbol& s : symbols) {
      // With a single extra symbol its length is 0 and nothing is written here, but its run bits
      // still follow.
      out.Put(extraCodes[s.symbol], extraLengths[s.symbol]);
      if (s.bitCount != 0) out.Put(s.bits, s.bitCount);
    }
  }

  size_t onlyPosition = 0;
  std::vector<uint8_t> positionLengths = CodeLengths(positionFrequency, kMaxCodeLength);
  // Also covers a block without matches, which sends symbol 0 as a placeholder.
  if (UsedSymbols(positionFrequency, &onlyPosition) <= 1) {
    PutSingleCode(out, onlyPosition, positionCountBits);
  } else {
    PutSmallLengths(out, positionLengths, positionCountBits, SIZE_MAX);
  }

  std::vector<uint16_t> charCodes = CanonicalCodes(charLengths);
  std::vector<uint16_t> positionCodes = CanonicalCodes(positionLengths);
  for (size_t i = 0; i < count; ++i) {
    const Token& token = tokens[i];
    out.Put(charCodes[token.code], charLengths[token.code]);
    if (token.code < 256) continue;
    unsigned p = PositionCode(token.position);
    out.Put(positionCodes[p], positionLengths[p]);
    // The code implies the top bit, so the bits below it are sent. Position 10 has code 4 and
    // sends 10 - 8 = 2 in 3 bits; codes 0 and 1 are complete by themselves.
    if (p >= 2) out.Put(token.position - (1u << (p - 1)), p - 1);
  }
}

// LZ77 with hash chains over 3-byte prefixes and one step of lazy matching.
class Matcher {
 public:
  // head_ holds the newest position for a hash and previous_ links it to the next older one. The
  // data is not copied and must outlive the matcher. Ask for the match at a position before
  // inserting it, or it would match itself at distance 0.
  Matcher(const uint8_t* data, size_t size, unsigned maxChain)
      : data_(data), size_(size), maxChain_(maxChain), head_(size_t{1} << kHashBits, kNone), previous_(size, kNone) {}

  // Longest match at `at` among earlier positions in the window.
  std::pair<unsigned, size_t> Longest(size_t at) const {
    unsigned best = 0;
    size_t bestFrom = 0;
    // Hashing reads three bytes, so the last two positions can't start a match.
    if (at + kMinMatch > size_) return {0, 0};
    unsigned limit = static_cast<unsigned>(std::min<size_t>(kMaxMatch, size_ - at));
    size_t candidate = head_[Hash(at)];
    // Candidates run from newest to oldest, so the first one outside the window ends the search.
    for (unsigned chain = 0; candidate != kNone && at - candidate <= kWindow && chain < maxChain_; ++chain) {
      // A longer match must also agree at index best, so this one comparison skips most of the
      // hopeless candidates. best is below limit here, which keeps the read inside the data.
      if (data_[candidate + best] == data_[at + best]) {
        unsigned length = 0;
        while (length < limit && data_[candidate + length] == data_[at + length]) ++length;
        // Strictly longer, so among equal lengths the nearest wins and gets the smaller position
        // code.
        if (length > best) {
          best = length;
          bestFrom = candidate;
          if (length == limit) break;
        }
      }
      candidate = previous_[candidate];
    }
    return {best, bestFrom};
  }

  void Insert(size_t at) {
    if (at + kMinMatch > size_) return;
    size_t hash = Hash(at);
    previous_[at] = head_[hash];
    head_[hash] = at;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  size_t Hash(size_t at) const {
    uint32_t v = uint32_t{data_[at]} << 16 | uint32_t{data_[at + 1]} << 8 | data_[at + 2];
    // The top 15 bits of the product index head_. Collisions cost time but no correctness, since
    // the bytes themselves are compared.
    return (v * 2654435761u) >> (32 - kHashBits);
  }
  const uint8_t* data_;
  size_t size_;
  unsigned maxChain_;
  std::vector<size_t> head_;
  std::vector<size_t> previous_;
};

std::vector<Token> Tokenize(const uint8_t* data, size_t size, unsigned maxChain) {
  std::vector<Token> tokens;
  Matcher matcher(data, size, maxChain);
  size_t at = 0;
  while (at < size) {
    auto [length, from] = matcher.Longest(at);
    if (length < kMinMatch) {
      matcher.Insert(at);
      tokens.push_back({data[at], 0});
      ++at;
      continue;
    }
    size_t insertFrom = at;
    if (length < kMaxMatch) {
      // A longer match one byte later is worth a literal first.
      matcher.Insert(at);
      // The current position is already in its chain. Inserting it twice would link it to itself
      // and cut off the older candidates.
      insertFrom = at + 1;
      auto [nextLength, nextFrom] = matcher.Longest(at + 1);
      if (nextLength > length) {
        tokens.push_back({data[at], 0});
        ++at;
        length = nextLength;
        from = nextFrom;
      }
    }
    // Positions inside the match are entered too, so later matches can start there.
    for (size_t k = insertFrom; k < at + length; ++k) matcher.Insert(k);
    tokens.push_back({static_cast<uint16_t>(256 + length - kMinMatch), static_cast<uint16_t>(at - from - 1)});
    at += length;
  }
  return tokens;
}

void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> UefiCompress(const uint8_t* data, size_t size, const UefiCompressOptions& options) {
  // Both sizes are stored in 32-bit fields.
  if (size > 0xFFFFFFFFu) throw std::length_error("the EFI compression format holds less than 4 GiB");
  // Up to 15 position codes fit either width. The stream does not record which was used, so the
  // decoder has to know it.
  if (options.positionCountBits != 4 && options.positionCountBits != 5) {
    throw std::invalid_argument("the position-code count is 4 or 5 bits wide");
  }
  // A chain limit of 0 would find no matches at all, so it counts as 1.
  std::vector<Token> tokens = Tokenize(data, size, options.maxChain == 0 ? 1 : options.maxChain);
  BitWriter bits;
  // Blocks are cut by token count, not bytes. Empty input makes no block, and the result is eight
  // zero bytes.
  for (size_t first = 0; first < tokens.size(); first += kBlockCodes) {
    PutBlock(bits, tokens.data() + first, std::min(kBlockCodes, tokens.size() - first), options.positionCountBits);
  }
  std::vector<uint8_t> stream = bits.Finish();
  if (stream.size() > 0xFFFFFFF0u) throw std::length_error("the compressed stream does not fit 4 GiB");
  std::vector<uint8_t> out(8, 0);
  // The first size counts the stream without these eight header bytes; the second is the original
  // size.
  Put32(out, 0, static_cast<uint32_t>(stream.size()));
  Put32(out, 4, static_cast<uint32_t>(size));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

}  // namespace compress
