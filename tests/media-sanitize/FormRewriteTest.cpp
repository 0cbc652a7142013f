// UpdateFormAtLabels' rewrite on hand-made package lists: which labels
// count, what is replaced, and the lengths it fixes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/media-sanitize/FormRewrite.h"
#include "drivers/media-sanitize/IfrBuffer.h"
#include "drivers/media-sanitize/SanitizeSetup.h"

using namespace sanitize;

namespace {

using Bytes = std::vector<UINT8>;

// Builds small package lists out of single opcodes, runs RewritePackageList on them and compares
// the result byte for byte. The opcode helpers are joined by Cat, and List wraps them in headers
// whose lengths it computes. Rewrite then supplies the label buffers and the output space.
// Expected lists are built by the same helpers, so a length the rewrite failed to correct shows up
// as a difference.
Bytes Label(UINT16 number) {
  UINT8 op[kLabelLength];
  EncodeLabel(op, number);
  return Bytes(op, op + sizeof(op));
}
Bytes FormSet(const EFI_GUID& guid) {
  // The second byte is the length, 24 = 2 + 16 + 6, with the top bit set to open a scope that an
  // end opcode must close.
  Bytes op = {0x0E, 0x80 | 24};
  const auto* g = reinterpret_cast<const UINT8*>(&guid);
  op.insert(op.end(), g, g + 16);
  op.insert(op.end(), {2, 0, 4, 0, 0, 0});
  return op;
}
// Six bytes with the scope bit set and the id low byte first: form 2 becomes 01 86 02 00 03 00.
Bytes Form(UINT16 id) { return {0x01, 0x86, UINT8(id), UINT8(id >> 8), 3, 0}; }
// Closes one scope, so a formset holding one form needs two of these.
const Bytes kEnd = {0x29, 0x02};
const Bytes kOldText = {0x03, 8, 9, 0, 9, 0, 9, 0};
// Same length as the old text but with other ids, so kept and replaced opcodes can be told apart.
const Bytes kNewText = {0x03, 8, 5, 0, 6, 0, 7, 0};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A list with one forms package (the opcodes given) and an end package.
Bytes List(const Bytes& opcodes) {
  Bytes forms = Cat({{0, 0, 0, 0x02}, opcodes});
  // The package length includes its own 4-byte header; only the low two of its three bytes are
  // filled in, which is enough for lists this small.
  forms[0] = UINT8(forms.size());
  forms[1] = UINT8(forms.size() >> 8);
  Bytes list(20, 0);
  list.insert(list.end(), forms.begin(), forms.end());
  list.insert(list.end(), {4, 0, 0, 0xDF});
  UINT32 total = static_cast<UINT32>(list.size());
  // Written last, once the end package is in place, because the total covers everything.
  memcpy(&list[16], &total, 4);
  return list;
}

struct Outcome {
  bool Updated;
  Bytes List;
};

Outcome Rewrite(const Bytes& list, UINT16 form, bool withEnd) {
  // The start buffer begins with the label to look for, followed by the opcodes to put after it.
  Bytes start = Cat({Label(kDeviceFormStartLabel), kNewText});
  Bytes end = Label(kDeviceFormEndLabel);
  FormRewrite request = {form, start.data(), start.size(), withEnd ? end.data() : nullptr, withEnd ? end.size() : 0};
  Bytes out(list.size() + start.size());
  UINTN size = 0;
  bool updated = RewritePackageList(list.data(), list.size(), request, out.data(), out.size(), &size);
  // The size is used only after an update; otherwise the outcome carries an empty list.
  out.resize(updated ? size : 0);
  return {updated, out};
}

}  // namespace

TEST(FormRewrite, ReplacesWhatLiesBetweenTheLabelsAndFixesBothLengths) {
  const Bytes body = Cat({Label(kDeviceFormStartLabel), kOldText, kOldText, Label(kDeviceFormEndLabel)});
  Bytes list = List(Cat({FormSet(kFormsetGuid), Form(2), body, kEnd, kEnd}));
  Outcome o = Rewrite(list, 2, true);
  ASSERT_TRUE(o.Updated);
  // Two old texts give way to one new one, so both the forms package and the whole list must
  // become 8 bytes shorter.
  Bytes expected =
      List(Cat({FormSet(kFormsetGuid), Form(2), Label(kDeviceFormStartLabel), kNewText, Label(kDeviceFormEndLabel),
                kEnd, kEnd}));
  EXPECT_EQ(o.List, expected);
  // Without an end buffer the new opcodes go right after the start label.
  Outcome inserted = Rewrite(list, 2, false);
  ASSERT_TRUE(inserted.Updated);
  EXPECT_EQ(inserted.List, List(Cat({FormSet(kFormsetGuid), Form(2), Label(kDeviceFormStartLabel), kNewText, kOldText,
                                     kOldText, Label(kDeviceFormEndLabel), kEnd, kEnd})));
}

TEST(FormRewrite, OnlyTheRequestedFormOfTheDriversFormsetCounts) {
  const Bytes labels = Cat({Label(kDeviceFormStartLabel), kOldText, Label(kDeviceFormEndLabel)});
  const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  struct Case {
    const char* What;
    Bytes List;
    bool Updated;
  };
  // The last entry is used again below as cases[4], so a case added before it shifts that index.
  const Case cases[] = {
      {"another formset", List(Cat({FormSet(other), Form(2), labels, kEnd, kEnd})), false},
      {"another form", List(Cat({FormSet(kFormsetGuid), Form(1), labels, kEnd, kEnd})), false},
      {"no end label", List(Cat({FormSet(kFormsetGuid), Form(2), Label(kDeviceFormStartLabel), kOldText, kEnd, kEnd})),
       false},
      {"labels of 18 bytes do not match",
       List(Cat({FormSet(kFormsetGuid), Form(2), Bytes{0x5F, 18, 0x35, 0x17, 0x0B, 0x0F, 0xA0, 0x87, 0x93, 0x41, 0xB2,
                                                      0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE},
                 kEnd, kEnd})),
       false},
      {"ours after another", List(Cat({FormSet(other), Form(2), labels, kEnd, kEnd, FormSet(kFormsetGuid), Form(2),
                                       labels, kEnd, kEnd})),
       true},
  };
  for (const Case& c : cases) {
    Outcome o = Rewrite(c.List, 2, true);
    EXPECT_EQ(o.Updated, c.Updated) << c.What;
  }
  // In the last case the other formset's labels are left as they were.
  Outcome o = Rewrite(cases[4].List, 2, true);
  ASSERT_TRUE(o.Updated);
  Bytes otherPart = Cat({FormSet(other), Form(2), labels, kEnd, kEnd});
  // Opcodes start at 24, after the 20-byte list header and the 4-byte package header.
  EXPECT_EQ(Bytes(o.List.begin() + 24, o.List.begin() + 24 + otherPart.size()), otherPart);
}

TEST(FormRewrite, MalformedListsAreNotUpdatedAndNeverOverrun) {
  const Bytes good = List(Cat({FormSet(kFormsetGuid), Form(2), Label(kDeviceFormStartLabel),
                               Label(kDeviceFormEndLabel), kEnd, kEnd}));
  // Every prefix, and a zero-length opcode in the middle.
  for (size_t size = 0; size < good.size(); ++size) {
    // Each prefix gets a vector of its own size while its header still claims the full length. The
    // result does not matter here, only that the call returns without reading past the end.
    Bytes cut(good.begin(), good.begin() + size);
    (void)Rewrite(cut, 2, true);
  }
  Bytes zero = good;
  // The form opcode sits at 48, after 24 bytes of headers and the 24-byte formset. A walk that
  // advanced by a length of 0 would never move on.
  zero[24 + 24] = 0x03;
  zero[24 + 25] = 0x00;  // the form opcode's length becomes 0
  EXPECT_FALSE(Rewrite(zero, 2, true).Updated);
  // Too little room is a refusal, not an overrun.
  Bytes start = Cat({Label(kDeviceFormStartLabel), kNewText});
  FormRewrite request = {2, start.data(), start.size(), nullptr, 0};
  Bytes tiny(good.size());
  UINTN size = 0;
  // The result would be 8 bytes longer than the input, and the room offered is one byte less than
  // the input.
  EXPECT_FALSE(RewritePackageList(good.data(), good.size(), request, tiny.data(), tiny.size() - 1, &size));
}
