// The HII structures are read and written both through their declared
// bit-fields and as raw bytes by package walkers; both views must agree.
#include <gtest/gtest.h>

#include <cstring>

#include "uefi/hii/Ifr.h"
#include "uefi/hii/StringPackage.h"
#include "uefi/protocol/BlockIo.h"
#include "uefi/protocol/ExtScsiPassThru.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiPackageList.h"
#include "uefi/protocol/HiiString.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"
#include "uefi/Variable.h"

namespace {

// Goes both ways: written through the bit-fields and read as bytes, then written by
// SetHiiPackageHeader and read through the bit-fields.
TEST(HiiLayout, PackageHeaderBitFieldsMatchRawBytes) {
  EFI_HII_PACKAGE_HEADER header{};
  // Three different bytes fill the whole 24-bit length, so a wrong byte order or a spill into the
  // type byte would show.
  header.Length = 0x123456;
  header.Type = EFI_HII_PACKAGE_STRINGS;
  UINT8 raw[4];
  std::memcpy(raw, &header, sizeof raw);
  EXPECT_EQ(raw[0], 0x56);
  EXPECT_EQ(raw[1], 0x34);
  EXPECT_EQ(raw[2], 0x12);
  EXPECT_EQ(raw[3], EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(HiiPackageLength(raw), 0x123456u);
  EXPECT_EQ(HiiPackageType(raw), EFI_HII_PACKAGE_STRINGS);

  UINT8 written[4] = {};
  SetHiiPackageHeader(written, 0xABCDEF, EFI_HII_PACKAGE_FORMS);
  EFI_HII_PACKAGE_HEADER back;
  std::memcpy(&back, written, sizeof back);
  EXPECT_EQ(back.Length, 0xABCDEFu);
  EXPECT_EQ(back.Type, EFI_HII_PACKAGE_FORMS);
}

TEST(HiiLayout, OpcodeHeaderScopeIsBitSeven) {
  EFI_IFR_OP_HEADER op{};
  op.OpCode = EFI_IFR_SUPPRESS_IF_OP;
  op.Length = 2;
  op.Scope = 1;
  UINT8 raw[2];
  std::memcpy(raw, &op, sizeof raw);
  EXPECT_EQ(raw[0], 0x0A);
  // The scope bit and the 7-bit length share one byte: 0x80 | 2 = 0x82. IfrOpLength must mask the
  // scope off and still return 2.
  EXPECT_EQ(raw[1], 0x82);
  EXPECT_EQ(IfrOpLength(raw), 2);
  EXPECT_TRUE(IfrOpScope(raw));
}

TEST(HiiLayout, LabelEncodesAsTwentyOneBytes) {
  IfrGuidLabel label{};
  label.Header.OpCode = EFI_IFR_GUID_OP;
  label.Header.Length = sizeof(IfrGuidLabel);
  label.Guid = IfrExtendOpGuid;
  label.ExtendOpCode = IfrExtendOpLabel;
  label.Number = 0x298e;
  UINT8 raw[sizeof label];
  std::memcpy(raw, &label, sizeof raw);
  // 2 header bytes, a 16-byte GUID, 1 byte for the extended opcode and 2 for the number make 21.
  // The number 0x298e ends the label as 8e 29. Padding between the fields would shift the bytes
  // and fail the comparison.
  const UINT8 expected[21] = {0x5F, 0x15, 0x35, 0x17, 0x0b, 0x0f, 0xa0, 0x87, 0x93, 0x41, 0xb2,
                              0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce, 0x00, 0x8e, 0x29};
  EXPECT_EQ(std::memcmp(raw, expected, sizeof expected), 0);
}

}  // namespace
