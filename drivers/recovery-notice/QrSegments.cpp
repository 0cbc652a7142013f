// Segmentation of the text into numeric, alphanumeric and byte runs, and the
// bit stream they give. The two passes trade count-indicator overhead against
// denser modes: the first settles numeric/alphanumeric neighbours, the second
// folds short runs into byte mode where that is cheaper.
#include "drivers/recovery-notice/QrWork.h"

namespace qr {

namespace {

// Digits map to 0 to 9, capitals to 10 to 35 and the nine punctuation marks to 36 to 44 in table
// order, so ':' gives 44. Small letters and the rest give -1, which ClassOf turns into byte mode.
int AlphanumericValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  constexpr char kPunctuation[] = " $%*+-./:";
  for (int i = 0; kPunctuation[i] != 0; ++i) {
    if (c == kPunctuation[i]) return 36 + i;
  }
  return -1;
}

Mode ClassOf(CHAR8 c) {
  if (c >= '0' && c <= '9') return ModeNumeric;
  if (AlphanumericValue(c) >= 0) return ModeAlphanumeric;
  return ModeByte;
}

// Bits for one segment, header included. This must agree with what EmitRun writes, because
// BuildDataBits checks the buffer limit with these sums. Five digits in group 0 take 4 + 10 + 10 +
// 7 = 31 bits, against 41 as alphanumeric and 52 as bytes.
int Cost(Mode mode, int count, int group) {
  int header = 4 + kCountBits[mode][group];
  switch (mode) {
    case ModeNumeric:
      return header + 10 * (count / 3) + (count % 3 == 1 ? 4 : count % 3 == 2 ? 7 : 0);
    case ModeAlphanumeric:
      return header + 11 * (count / 2) + 6 * (count % 2);
    case ModeByte:
      break;
  }
  return header + 8 * count;
}

int RunCost(int k, int group) { return Cost(State.Runs[k].SegmentMode, State.Runs[k].Count, group); }

void RemoveRun(int k) {
  for (int i = k; i + 1 < State.RunCount; ++i) State.Runs[i] = State.Runs[i + 1];
  --State.RunCount;
}

// Run k absorbs run k + 1 (keeping k's mode).
void AbsorbNext(int k) {
  State.Runs[k].Count = static_cast<UINT16>(State.Runs[k].Count + State.Runs[k + 1].Count);
  RemoveRun(k + 1);
}

// Neighbouring runs never share a class here, and the counts add up to the text length. "AB12c"
// gives alphanumeric 2, numeric 2, byte 1.
void SplitIntoRuns(const CHAR8* text, int length) {
  State.RunCount = 0;
  for (int i = 0; i < length; ++i) {
    Mode mode = ClassOf(text[i]);
    if (State.RunCount > 0 && State.Runs[State.RunCount - 1].SegmentMode == mode) {
      ++State.Runs[State.RunCount - 1].Count;
      continue;
    }
    State.Runs[State.RunCount++] = {mode, 1};
  }
}

bool IsNumericAlphanumericPair(int k) {
  Mode a = State.Runs[k].SegmentMode;
  Mode b = State.Runs[k + 1].SegmentMode;
  return (a == ModeNumeric && b == ModeAlphanumeric) || (a == ModeAlphanumeric && b == ModeNumeric);
}

bool IsByteRun(int k) { return k >= 0 && k < State.RunCount && State.Runs[k].SegmentMode == ModeByte; }

// Each turn either moves k on or removes a run, so the loop ends.
void FirstPass(int group) {
  int k = 0;
  while (k < State.RunCount - 1) {
    if (!IsNumericAlphanumericPair(k)) {
      ++k;
      continue;
    }
    const int countK = State.Runs[k].Count;
    const int countNext = State.Runs[k + 1].Count;
    const int a = RunCost(k, group);
    const int b = RunCost(k + 1, group);
    const int merged = Cost(ModeAlphanumeric, countK + countNext, group);
    // In group 0, "A1" costs 19 + 18 = 37 bits as two runs but 13 + 11 = 24 as one alphanumeric
    // run, so it goes on to merge.
    if (a + b <= merged) {
      ++k;
      continue;
    }
    bool left = false;
    bool right = false;
    int leftValue = 0;
    int rightValue = 0;
    // With a byte run before it, run k could join that instead. This is chosen only if it costs no
    // more than keeping the byte run beside the merged alphanumeric one.
    if (k > 0 && IsByteRun(k - 1)) {
      const int before = State.Runs[k - 1].Count;
      leftValue = b + Cost(ModeByte, before + countK, group);
      left = leftValue <= Cost(ModeByte, before, group) + merged;
    }
    if (k < State.RunCount - 2 && IsByteRun(k + 2)) {
      const int after = State.Runs[k + 2].Count;
      rightValue = a + Cost(ModeByte, countNext + after, group);
      right = rightValue <= Cost(ModeByte, after, group) + merged;
    }
    if (!left && !right) {
      State.Runs[k].SegmentMode = ModeAlphanumeric;
      AbsorbNext(k);
      // The new alphanumeric run may now touch others of its mode. The one after goes first, since
      // absorbing into k - 1 shifts the indexes.
      if (k + 1 < State.RunCount && State.Runs[k + 1].SegmentMode == ModeAlphanumeric) AbsorbNext(k);
      if (k > 0 && State.Runs[k - 1].SegmentMode == ModeAlphanumeric) AbsorbNext(k - 1);
    } else if (left && (!right || leftValue < rightValue)) {
      AbsorbNext(k - 1);
    } else {
      State.Runs[k + 2].Count = static_cast<UINT16>(State.Runs[k + 2].Count + countNext);
      RemoveRun(k + 1);
    }
    // The same k is examined again after a merge.
  }
}

void SecondPass(int group) {
  const int byteHeader = 4 + kCountBits[ModeByte][group];
  int j = 0;
  while (j < State.RunCount - 1) {
    const int separate = RunCost(j, group) + RunCost(j + 1, group);
    int joined = Cost(ModeByte, State.Runs[j].Count + State.Runs[j + 1].Count, group);
    const bool byteBefore = IsByteRun(j - 1);
    const bool byteAfter = IsByteRun(j + 2);
    // A byte neighbour already pays for a header that the joined run can share. For "a1b" in group
    // 0, the first two runs cost 20 + 18 = 38 apart and 28 - 12 = 16 joined, so all three become
    // one run of 36 bits instead of 58.
    if (byteBefore) joined -= byteHeader;
    if (byteAfter) joined -= byteHeader;
    if (joined >= separate) {
      ++j;
      continue;
    }
    // One byte run from the byte neighbour before to the byte neighbour after.
    int first = byteBefore ? j - 1 : j;
    int last = byteAfter ? j + 2 : j + 1;
    State.Runs[first].SegmentMode = ModeByte;
    for (int n = first; n < last; ++n) AbsorbNext(first);
    // Step back so that a pair touching the enlarged byte run is weighed again.
    j = j > 0 ? j - 1 : 0;
  }
}

// Writes the highest bit first and only sets ones, so Data must be zero from BitCount on. There is
// no bounds check here; BuildDataBits makes it beforehand.
void AppendBits(UINT32 value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    if ((value >> i) & 1) State.Data[State.BitCount >> 3] |= static_cast<UINT8>(0x80 >> (State.BitCount & 7));
    ++State.BitCount;
  }
}

void EmitRun(const Segment& run, const CHAR8* text, int group) {
  AppendBits(kModeIndicator[run.SegmentMode], 4);
  AppendBits(run.Count, kCountBits[run.SegmentMode][group]);
  int i = 0;
  switch (run.SegmentMode) {
    case ModeNumeric:
      for (; i + 3 <= run.Count; i += 3) {
        AppendBits(static_cast<UINT32>((text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0')), 10);
      }
      if (run.Count - i == 2) AppendBits(static_cast<UINT32>((text[i] - '0') * 10 + (text[i + 1] - '0')), 7);
      if (run.Count - i == 1) AppendBits(static_cast<UINT32>(text[i] - '0'), 4);
      break;
    case ModeAlphanumeric:
      for (; i + 2 <= run.Count; i += 2) {
        // The largest pair is 45 * 44 + 44 = 2024, which fits in 11 bits; "A1" gives 451. Digits
        // merged into this run keep their values 0 to 9.
        AppendBits(static_cast<UINT32>(45 * AlphanumericValue(text[i]) + AlphanumericValue(text[i + 1])), 11);
      }
      if (i < run.Count) AppendBits(static_cast<UINT32>(AlphanumericValue(text[i])), 6);
      break;
    case ModeByte:
      for (; i < run.Count; ++i) AppendBits(static_cast<UINT8>(text[i]), 8);
      break;
  }
}

}  // namespace

bool BuildDataBits(const CHAR8* text, int length, int group) {
  // In the worst case each character is its own run, so this also keeps SplitIntoRuns inside the
  // Runs array.
  if (length > kMaxRuns) return false;
  SplitIntoRuns(text, length);
  FirstPass(group);
  SecondPass(group);
  int bits = 0;
  for (int k = 0; k < State.RunCount; ++k) {
    // A count the indicator cannot hold would corrupt the stream.
    if (State.Runs[k].Count >= (1 << kCountBits[State.Runs[k].SegmentMode][group])) return false;
    bits += RunCost(k, group);
    if (bits > kMaxDataBits) return false;
  }
  for (int i = 0; i < kMaxDataBytes; ++i) State.Data[i] = 0;
  State.BitCount = 0;
  // The runs cover the text in order without gaps, so the sum of the counts is where the next run
  // starts.
  int offset = 0;
  for (int k = 0; k < State.RunCount; ++k) {
    EmitRun(State.Runs[k], text + offset, group);
    offset += State.Runs[k].Count;
  }
  State.DataBits = State.BitCount;
  return true;
}

}  // namespace qr
