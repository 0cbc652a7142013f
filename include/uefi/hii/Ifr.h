// Internal Forms Representation (UEFI standard, "Forms Package" and
// "IFR opcodes"). A forms package is a package header followed by opcodes;
// each opcode starts with its opcode byte and a length byte whose bit 7 opens
// a scope that an EFI_IFR_END closes. Multi-byte fields are little-endian
// and unaligned.
#pragma once

#include "uefi/hii/HiiPackage.h"

// --- Opcodes -------------------------------------------------------------------
inline constexpr UINT8 EFI_IFR_FORM_OP = 0x01;
inline constexpr UINT8 EFI_IFR_SUBTITLE_OP = 0x02;
inline constexpr UINT8 EFI_IFR_TEXT_OP = 0x03;
inline constexpr UINT8 EFI_IFR_IMAGE_OP = 0x04;
inline constexpr UINT8 EFI_IFR_ONE_OF_OP = 0x05;
inline constexpr UINT8 EFI_IFR_CHECKBOX_OP = 0x06;
inline constexpr UINT8 EFI_IFR_NUMERIC_OP = 0x07;
inline constexpr UINT8 EFI_IFR_PASSWORD_OP = 0x08;
inline constexpr UINT8 EFI_IFR_ONE_OF_OPTION_OP = 0x09;
inline constexpr UINT8 EFI_IFR_SUPPRESS_IF_OP = 0x0A;
inline constexpr UINT8 EFI_IFR_LOCKED_OP = 0x0B;
inline constexpr UINT8 EFI_IFR_ACTION_OP = 0x0C;
inline constexpr UINT8 EFI_IFR_RESET_BUTTON_OP = 0x0D;
inline constexpr UINT8 EFI_IFR_FORM_SET_OP = 0x0E;
inline constexpr UINT8 EFI_IFR_REF_OP = 0x0F;
inline constexpr UINT8 EFI_IFR_NO_SUBMIT_IF_OP = 0x10;
inline constexpr UINT8 EFI_IFR_INCONSISTENT_IF_OP = 0x11;
// The EQ_ID opcodes carry their operands inside the opcode and need nothing on the expression
// stack.
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_OP = 0x12;
inline constexpr UINT8 EFI_IFR_EQ_ID_ID_OP = 0x13;
inline constexpr UINT8 EFI_IFR_EQ_ID_VAL_LIST_OP = 0x14;
// Operators come after their operands: each operand leaves a value on the expression stack, and
// the operator replaces those values with its result. Two EQ_ID_VAL opcodes followed by AND test
// both conditions.
inline constexpr UINT8 EFI_IFR_AND_OP = 0x15;
inline constexpr UINT8 EFI_IFR_OR_OP = 0x16;
inline constexpr UINT8 EFI_IFR_NOT_OP = 0x17;
inline constexpr UINT8 EFI_IFR_RULE_OP = 0x18;
inline constexpr UINT8 EFI_IFR_GRAY_OUT_IF_OP = 0x19;
inline constexpr UINT8 EFI_IFR_DATE_OP = 0x1A;
inline constexpr UINT8 EFI_IFR_TIME_OP = 0x1B;
inline constexpr UINT8 EFI_IFR_STRING_OP = 0x1C;
inline constexpr UINT8 EFI_IFR_REFRESH_OP = 0x1D;
inline constexpr UINT8 EFI_IFR_DISABLE_IF_OP = 0x1E;
inline constexpr UINT8 EFI_IFR_ANIMATION_OP = 0x1F;
inline constexpr UINT8 EFI_IFR_TO_LOWER_OP = 0x20;
inline constexpr UINT8 EFI_IFR_TO_UPPER_OP = 0x21;
inline constexpr UINT8 EFI_IFR_MAP_OP = 0x22;
inline constexpr UINT8 EFI_IFR_ORDERED_LIST_OP = 0x23;
inline constexpr UINT8 EFI_IFR_VARSTORE_OP = 0x24;
inline constexpr UINT8 EFI_IFR_VARSTORE_NAME_VALUE_OP = 0x25;
inline constexpr UINT8 EFI_IFR_VARSTORE_EFI_OP = 0x26;
inline constexpr UINT8 EFI_IFR_VARSTORE_DEVICE_OP = 0x27;
inline constexpr UINT8 EFI_IFR_VERSION_OP = 0x28;
// Closes the innermost open scope. A walker that skips an opcode with its scope bit set has to
// count nested scopes and stop at the END that matches, not at the first one.
inline constexpr UINT8 EFI_IFR_END_OP = 0x29;
inline constexpr UINT8 EFI_IFR_MATCH_OP = 0x2A;
inline constexpr UINT8 EFI_IFR_GET_OP = 0x2B;
inline constexpr UINT8 EFI_IFR_SET_OP = 0x2C;
inline constexpr UINT8 EFI_IFR_READ_OP = 0x2D;
inline constexpr UINT8 EFI_IFR_WRITE_OP = 0x2E;
inline constexpr UINT8 EFI_IFR_EQUAL_OP = 0x2F;
inline constexpr UINT8 EFI_IFR_NOT_EQUAL_OP = 0x30;
inline constexpr UINT8 EFI_IFR_GREATER_THAN_OP = 0x31;
inline constexpr UINT8 EFI_IFR_GREATER_EQUAL_OP = 0x32;
inline constexpr UINT8 EFI_IFR_LESS_THAN_OP = 0x33;
inline constexpr UINT8 EFI_IFR_LESS_EQUAL_OP = 0x34;
inline constexpr UINT8 EFI_IFR_BITWISE_AND_OP = 0x35;
inline constexpr UINT8 EFI_IFR_BITWISE_OR_OP = 0x36;
inline constexpr UINT8 EFI_IFR_BITWISE_NOT_OP = 0x37;
inline constexpr UINT8 EFI_IFR_SHIFT_LEFT_OP = 0x38;
inline constexpr UINT8 EFI_IFR_SHIFT_RIGHT_OP = 0x39;
inline constexpr UINT8 EFI_IFR_ADD_OP = 0x3A;
// Operand order matters here and for division, modulo, shifts and ordering tests: the value pushed
// last is the right-hand side, so 5, 3, SUBTRACT yields 2.
inline constexpr UINT8 EFI_IFR_SUBTRACT_OP = 0x3B;
inline constexpr UINT8 EFI_IFR_MULTIPLY_OP = 0x3C;
inline constexpr UINT8 EFI_IFR_DIVIDE_OP = 0x3D;
inline constexpr UINT8 EFI_IFR_MODULO_OP = 0x3E;
inline constexpr UINT8 EFI_IFR_RULE_REF_OP = 0x3F;
// REF1 carries the question ID in the opcode, REF2 takes it from the expression stack, and REF3
// can also reach a question in another form set.
inline constexpr UINT8 EFI_IFR_QUESTION_REF1_OP = 0x40;
inline constexpr UINT8 EFI_IFR_QUESTION_REF2_OP = 0x41;
inline constexpr UINT8 EFI_IFR_UINT8_OP = 0x42;
inline constexpr UINT8 EFI_IFR_UINT16_OP = 0x43;
inline constexpr UINT8 EFI_IFR_UINT32_OP = 0x44;
inline constexpr UINT8 EFI_IFR_UINT64_OP = 0x45;
inline constexpr UINT8 EFI_IFR_TRUE_OP = 0x46;
inline constexpr UINT8 EFI_IFR_FALSE_OP = 0x47;
inline constexpr UINT8 EFI_IFR_TO_UINT_OP = 0x48;
inline constexpr UINT8 EFI_IFR_TO_STRING_OP = 0x49;
inline constexpr UINT8 EFI_IFR_TO_BOOLEAN_OP = 0x4A;
inline constexpr UINT8 EFI_IFR_MID_OP = 0x4B;
inline constexpr UINT8 EFI_IFR_FIND_OP = 0x4C;
inline constexpr UINT8 EFI_IFR_TOKEN_OP = 0x4D;
// As with the question references, the first form carries the string ID and the second takes it
// from the stack.
inline constexpr UINT8 EFI_IFR_STRING_REF1_OP = 0x4E;
inline constexpr UINT8 EFI_IFR_STRING_REF2_OP = 0x4F;
inline constexpr UINT8 EFI_IFR_CONDITIONAL_OP = 0x50;
inline constexpr UINT8 EFI_IFR_QUESTION_REF3_OP = 0x51;
inline constexpr UINT8 EFI_IFR_ZERO_OP = 0x52;
inline constexpr UINT8 EFI_IFR_ONE_OP = 0x53;
// A 64-bit value with all bits set, not the number one.
inline constexpr UINT8 EFI_IFR_ONES_OP = 0x54;
inline constexpr UINT8 EFI_IFR_UNDEFINED_OP = 0x55;
inline constexpr UINT8 EFI_IFR_LENGTH_OP = 0x56;
inline constexpr UINT8 EFI_IFR_DUP_OP = 0x57;
// Stands for the value of the question whose scope holds the expression, so no question ID is
// needed.
inline constexpr UINT8 EFI_IFR_THIS_OP = 0x58;
inline constexpr UINT8 EFI_IFR_SPAN_OP = 0x59;
inline constexpr UINT8 EFI_IFR_VALUE_OP = 0x5A;
inline constexpr UINT8 EFI_IFR_DEFAULT_OP = 0x5B;
inline constexpr UINT8 EFI_IFR_DEFAULTSTORE_OP = 0x5C;
inline constexpr UINT8 EFI_IFR_FORM_MAP_OP = 0x5D;
inline constexpr UINT8 EFI_IFR_CATENATE_OP = 0x5E;
inline constexpr UINT8 EFI_IFR_GUID_OP = 0x5F;
inline constexpr UINT8 EFI_IFR_SECURITY_OP = 0x60;
inline constexpr UINT8 EFI_IFR_MODAL_TAG_OP = 0x61;
inline constexpr UINT8 EFI_IFR_REFRESH_ID_OP = 0x62;
inline constexpr UINT8 EFI_IFR_WARNING_IF_OP = 0x63;
inline constexpr UINT8 EFI_IFR_MATCH2_OP = 0x64;

// --- Flags and value types -------------------------------------------------------
// Question flags.
inline constexpr UINT8 EFI_IFR_FLAG_READ_ONLY = 0x01;
// Question flags are single bits to be combined with OR. They belong to the question header and
// are separate from the Flags byte that many questions have after it.
inline constexpr UINT8 EFI_IFR_FLAG_CALLBACK = 0x04;
inline constexpr UINT8 EFI_IFR_FLAG_RESET_REQUIRED = 0x10;
inline constexpr UINT8 EFI_IFR_FLAG_REST_STYLE = 0x20;
inline constexpr UINT8 EFI_IFR_FLAG_RECONNECT_REQUIRED = 0x40;
inline constexpr UINT8 EFI_IFR_FLAG_OPTIONS_ONLY = 0x80;

// One-of and numeric flags: value size and display form.
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE = 0x03;
// The low two bits are a code, not a byte count: the size is 1 << (Flags & EFI_IFR_NUMERIC_SIZE).
// Flags 0x12 gives 1 << 2 = 4 bytes, and 0x12 & EFI_IFR_DISPLAY = 0x10 selects unsigned decimal.
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_1 = 0x00;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_2 = 0x01;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_4 = 0x02;
inline constexpr UINT8 EFI_IFR_NUMERIC_SIZE_8 = 0x03;
inline constexpr UINT8 EFI_IFR_DISPLAY = 0x30;
// Signed decimal is zero, so it can't be found by testing a bit; mask with EFI_IFR_DISPLAY and
// compare.
inline constexpr UINT8 EFI_IFR_DISPLAY_INT_DEC = 0x00;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_DEC = 0x10;
inline constexpr UINT8 EFI_IFR_DISPLAY_UINT_HEX = 0x20;

// One-of option flags.
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT = 0x10;
inline constexpr UINT8 EFI_IFR_OPTION_DEFAULT_MFG = 0x20;

// Checkbox flags.
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT = 0x01;
// The checkbox default bits differ from those of a one-of option (0x10 and 0x20), so the two sets
// are not interchangeable.
inline constexpr UINT8 EFI_IFR_CHECKBOX_DEFAULT_MFG = 0x02;

// String flags.
inline constexpr UINT8 EFI_IFR_STRING_MULTI_LINE = 0x01;

// Subtitle flags.
inline constexpr UINT8 EFI_IFR_FLAGS_HORIZONTAL = 0x01;

// Value types (EFI_IFR_ONE_OF_OPTION.Type, EFI_IFR_DEFAULT.Type, Callback's Type).
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_8 = 0x00;
// The four integer types have the same codes as the numeric size flags, so a one-of with Flags & 3
// equal to 1 matches options of this type.
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_16 = 0x01;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_32 = 0x02;
inline constexpr UINT8 EFI_IFR_TYPE_NUM_SIZE_64 = 0x03;
inline constexpr UINT8 EFI_IFR_TYPE_BOOLEAN = 0x04;
inline constexpr UINT8 EFI_IFR_TYPE_TIME = 0x05;
inline constexpr UINT8 EFI_IFR_TYPE_DATE = 0x06;
// The value is a 2-byte string ID that refers to a string package; the text itself is not in the
// opcode.
inline constexpr UINT8 EFI_IFR_TYPE_STRING = 0x07;
inline constexpr UINT8 EFI_IFR_TYPE_OTHER = 0x08;
inline constexpr UINT8 EFI_IFR_TYPE_UNDEFINED = 0x09;
inline constexpr UINT8 EFI_IFR_TYPE_ACTION = 0x0A;
inline constexpr UINT8 EFI_IFR_TYPE_BUFFER = 0x0B;
inline constexpr UINT8 EFI_IFR_TYPE_REF = 0x0C;

// Default stores.
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_STANDARD = 0x0000;
// These IDs link three opcodes: a default store declares one, a default gives a question's value
// for it, and a reset button names the one to load.
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_MANUFACTURING = 0x0001;
inline constexpr EFI_DEFAULT_ID EFI_HII_DEFAULT_CLASS_SAFE = 0x0002;

// Formset class GUID of the platform's setup pages.
inline constexpr EFI_GUID EFI_HII_PLATFORM_SETUP_FORMSET_GUID = {0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};

// GUID of the extended opcodes carried in EFI_IFR_GUID (labels, class,
// subclass, banner, timeout). Browsers and form updaters match on it.
inline constexpr EFI_GUID IfrExtendOpGuid = {0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};
// Values of the ExtendOpCode byte right after the GUID. They have meaning only once the GUID has
// been matched, since any vendor can define its own GUID opcodes.
inline constexpr UINT8 IfrExtendOpLabel = 0x00;
inline constexpr UINT8 IfrExtendOpBanner = 0x01;
inline constexpr UINT8 IfrExtendOpTimeout = 0x02;
inline constexpr UINT8 IfrExtendOpClass = 0x03;
inline constexpr UINT8 IfrExtendOpSubclass = 0x04;

#pragma pack(push, 1)
// --- Common headers -------------------------------------------------------------
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  // Seven bits limit an opcode to 127 bytes. A walker advances by this value, so anything below 2
  // is malformed, and 0 would keep it on the same opcode forever.
  UINT8 Length : 7;  // whole opcode, this header included
  UINT8 Scope : 1;
};
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);

// Both fields are IDs of strings in the string packages of the same package list, which lets the
// text change with the language while the form stays as it is.
struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4);

struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  // Expressions and references find the question by this number, so it must be unique in the form
  // set; zero is reserved.
  EFI_QUESTION_ID QuestionId;
  // Must match a store declared in the form set. Zero means the question has no storage, and the
  // store information below then has no use.
  EFI_VARSTORE_ID VarStoreId;
  // The kind of store named by VarStoreId decides which member counts: a name/value store uses the
  // string ID of the name, a buffer store uses the byte offset.
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, QuestionId) == 4);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo) == 8);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, Flags) == 10);

// --- Values ---------------------------------------------------------------------
struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};
static_assert(sizeof(EFI_HII_TIME) == 3);

struct EFI_HII_DATE {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};
static_assert(sizeof(EFI_HII_DATE) == 4);

struct EFI_HII_REF {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_HII_REF) == 22);

// Type selects the member. The union is as large as its biggest one, the 22-byte reference, but an
// encoded opcode carries just the bytes its type needs, so reading a full union can run into the
// next opcode.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
  // UINT8 buffer[] follows for EFI_IFR_TYPE_BUFFER
};
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22);

// --- Form set, forms, stores -------------------------------------------------------
// Followed by (Flags & 3) class GUIDs; the common case of one is spelled out.
struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  // The count gives the encoded length 23 + 16 * n: 23 bytes without a class GUID, 39 with one and
  // 71 with three. The structure size is therefore right for n = 1 alone.
  UINT8 Flags;  // low 2 bits: number of class GUIDs
  EFI_GUID ClassGuid[1];
};
static_assert(sizeof(EFI_IFR_FORM_SET) == 39);
static_assert(offsetof(EFI_IFR_FORM_SET, ClassGuid) == 23);

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};
static_assert(sizeof(EFI_IFR_FORM) == 6);

struct EFI_IFR_FORM_MAP_METHOD {
  EFI_STRING_ID MethodTitle;
  EFI_GUID MethodIdentifier;
};
static_assert(sizeof(EFI_IFR_FORM_MAP_METHOD) == 18);

struct EFI_IFR_FORM_MAP {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  // The number of methods isn't stored; it follows from the opcode length as (Length - 4) / 18, so
  // a length of 40 means two.
  EFI_IFR_FORM_MAP_METHOD Methods[1];
};
static_assert(sizeof(EFI_IFR_FORM_MAP) == 22);

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  UINT16 DefaultId;
};
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6);

// Buffer varstore; the NUL-terminated ASCII name follows from Name.
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  // The one-element array marks where the name starts. The encoded length is 22 plus the name and
  // its NUL: "Setup" gives 22 + 6 = 28.
  UINT8 Name[1];
};
static_assert(offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18);
static_assert(offsetof(EFI_IFR_VARSTORE, Size) == 20);
static_assert(offsetof(EFI_IFR_VARSTORE, Name) == 22);

// Here VarStoreId comes before the GUID, the reverse of the buffer varstore, so the two cannot be
// read through one structure. The name starts at 26, which makes the opcode for "Setup" 32 bytes
// long.
struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  UINT8 Name[1];
};
static_assert(offsetof(EFI_IFR_VARSTORE_EFI, Attributes) == 20);
static_assert(offsetof(EFI_IFR_VARSTORE_EFI, Name) == 26);

// Has no size or offset, because each question in such a store is found by the name in its
// VarName.
struct EFI_IFR_VARSTORE_NAME_VALUE {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20);

struct EFI_IFR_VARSTORE_DEVICE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_IFR_VARSTORE_DEVICE) == 4);

// --- GUID opcode and its extensions ------------------------------------------------
// Generic form: header and GUID (18 bytes), data follows.
struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
};
static_assert(sizeof(EFI_IFR_GUID) == 18);

// Label: a place a driver can update at run time. Header 2 + GUID 16 + 1 + 2.
struct IfrGuidLabel {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // This byte puts the 16-bit field that follows at offset 19. It is unaligned, so the structure
  // depends on the surrounding packing.
  UINT8 ExtendOpCode;
  UINT16 Number;
};
static_assert(sizeof(IfrGuidLabel) == 21);
static_assert(offsetof(IfrGuidLabel, Number) == 19);

struct IfrGuidClass {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Class;
};
static_assert(sizeof(IfrGuidClass) == 21);

struct IfrGuidSubclass {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 SubClass;
};
static_assert(sizeof(IfrGuidSubclass) == 21);

// --- Statements -------------------------------------------------------------------
struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7);

struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  // Text for the second column, beside the prompt; the help text is in the statement header.
  EFI_STRING_ID TextTwo;
};
static_assert(sizeof(EFI_IFR_TEXT) == 8);

struct EFI_IFR_IMAGE {
  EFI_IFR_OP_HEADER Header;
  EFI_IMAGE_ID Id;
};
static_assert(sizeof(EFI_IFR_IMAGE) == 4);

struct EFI_IFR_RESET_BUTTON {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  // Selects the default store whose values the button loads into the questions.
  EFI_DEFAULT_ID DefaultId;
};
static_assert(sizeof(EFI_IFR_RESET_BUTTON) == 8);

// --- Questions --------------------------------------------------------------------
// The encoded length of one-of and numeric follows the value size in Flags:
// 17 bytes for one-byte values, 20, 26 and 38 for 2, 4 and 8 bytes.
union MINMAXSTEP_DATA {
  struct {
    // The fields are unsigned even for signed display. A signed question has to reinterpret them:
    // with EFI_IFR_DISPLAY_INT_DEC a one-byte minimum of 0xFF means -1.
    UINT8 MinValue, MaxValue, Step;
  } u8;
  struct {
    UINT16 MinValue, MaxValue, Step;
  } u16;
  struct {
    UINT32 MinValue, MaxValue, Step;
  } u32;
  struct {
    UINT64 MinValue, MaxValue, Step;
  } u64;
};
static_assert(sizeof(MINMAXSTEP_DATA) == 24);

// The options follow as separate opcodes inside this question's scope, up to its END. The length
// to encode is 14 + 3 * value size, not the structure size, which fits 8-byte values alone.
struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};
static_assert(offsetof(EFI_IFR_ONE_OF, Flags) == 13);
static_assert(offsetof(EFI_IFR_ONE_OF, data) == 14);
inline constexpr UINT8 kIfrOneOfLength8 = 17;

// Same layout as a one-of, but here the limits bound what the user may enter. A Step of zero asks
// for free entry instead of fixed increments.
struct EFI_IFR_NUMERIC {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};
static_assert(offsetof(EFI_IFR_NUMERIC, data) == 14);

// Encoded length = 6 + size of the value of Type (7 for a one-byte value).
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  // Its width should agree with the size in the owning one-of's Flags, as the chosen value is what
  // gets stored for that question.
  EFI_IFR_TYPE_VALUE Value;
};
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION, Value) == 6);
inline constexpr UINT8 kIfrOneOfOptionLength8 = 7;

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);

struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // String limits count characters and fit in one byte, so at most 255; the password opcode has
  // 16-bit limits and is one byte longer in all.
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_STRING) == 16);

struct EFI_IFR_PASSWORD {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT16 MinSize;
  UINT16 MaxSize;
};
static_assert(sizeof(EFI_IFR_PASSWORD) == 17);

struct EFI_IFR_ORDERED_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Sets how many entries the stored array holds, and so how much of the varstore the question
  // covers; fewer options may be present.
  UINT8 MaxContainers;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_ORDERED_LIST) == 15);

struct EFI_IFR_DATE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_DATE) == 14);

struct EFI_IFR_TIME {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};
static_assert(sizeof(EFI_IFR_TIME) == 14);

struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};
static_assert(sizeof(EFI_IFR_ACTION) == 15);

// Shares EFI_IFR_ACTION_OP with the longer form above. The opcode length tells them apart: 15 has
// a configuration string, 13 does not.
struct EFI_IFR_ACTION_1 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_ACTION_1) == 13);

// References (goto): REF names a form of this formset; REF2 adds a
// question, REF3 a formset, REF4 a device path; REF5 takes its target from
// the question's value.
struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};
static_assert(sizeof(EFI_IFR_REF) == 15);

// All reference forms use the one opcode EFI_IFR_REF_OP, so a parser picks the structure by
// length: 13, 15, 17, 33 or 35 bytes. Each longer form keeps the earlier fields in place, and a
// wrong length changes the meaning of the link.
struct EFI_IFR_REF2 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
};
static_assert(sizeof(EFI_IFR_REF2) == 17);

struct EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
};
static_assert(sizeof(EFI_IFR_REF3) == 33);

struct EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
};
static_assert(sizeof(EFI_IFR_REF4) == 35);

struct EFI_IFR_REF5 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};
static_assert(sizeof(EFI_IFR_REF5) == 13);

// Encoded length = 5 + size of the value of Type.
struct EFI_IFR_DEFAULT {
  EFI_IFR_OP_HEADER Header;
  UINT16 DefaultId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
};
// The value starts right after Type, so a one-byte default is encoded in 6 bytes and a 32-bit one
// in 5 + 4 = 9.
static_assert(offsetof(EFI_IFR_DEFAULT, Value) == 5);

struct EFI_IFR_REFRESH {
  EFI_IFR_OP_HEADER Header;
  // In seconds; zero means no automatic refresh.
  UINT8 RefreshInterval;
};
static_assert(sizeof(EFI_IFR_REFRESH) == 3);

// --- Conditions and expressions --------------------------------------------------------
// SUPPRESS_IF, GRAY_OUT_IF, DISABLE_IF: a scope holding one expression, then
// the statements it governs, closed by EFI_IFR_END.
struct EFI_IFR_SUPPRESS_IF {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_SUPPRESS_IF) == 2);

// When the expression is true the statements stay visible but can't be changed, whereas
// SUPPRESS_IF hides them.
struct EFI_IFR_GRAY_OUT_IF {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_GRAY_OUT_IF) == 2);

struct EFI_IFR_DISABLE_IF {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_DISABLE_IF) == 2);

// The expression describes the bad state: if it is true, the entered value is refused and the
// string named by Error is shown.
struct EFI_IFR_INCONSISTENT_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
};
static_assert(sizeof(EFI_IFR_INCONSISTENT_IF) == 4);

// Has the same shape as the inconsistency check but is evaluated when the form is submitted, so it
// suits rules across several questions that may be broken for a while during editing.
struct EFI_IFR_NO_SUBMIT_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
};
static_assert(sizeof(EFI_IFR_NO_SUBMIT_IF) == 4);

struct EFI_IFR_WARNING_IF {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Warning;
  // Seconds until the message goes away by itself; zero keeps it until the user confirms it.
  UINT8 TimeOut;
};
static_assert(sizeof(EFI_IFR_WARNING_IF) == 5);

struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
};
static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == 6);

struct EFI_IFR_EQ_ID_ID {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  EFI_QUESTION_ID QuestionId2;
};
static_assert(sizeof(EFI_IFR_EQ_ID_ID) == 6);

// Followed by ListLength 16-bit values in all.
struct EFI_IFR_EQ_ID_VAL_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // The structure already contains the first value, so the encoded length is 6 + 2 * ListLength:
  // three values take 12 bytes. The 7-bit opcode length allows at most 60 values, which take 126.
  UINT16 ListLength;
  UINT16 ValueList[1];
};
static_assert(sizeof(EFI_IFR_EQ_ID_VAL_LIST) == 8);

struct EFI_IFR_QUESTION_REF1 {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
};
static_assert(sizeof(EFI_IFR_QUESTION_REF1) == 4);

// The constant opcodes differ in width alone. A writer can choose the narrowest that holds the
// number: 200 fits here in 3 bytes, while 300 needs the 4-byte UINT16 form.
struct EFI_IFR_UINT8 {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
};
static_assert(sizeof(EFI_IFR_UINT8) == 3);

struct EFI_IFR_UINT16 {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
};
static_assert(sizeof(EFI_IFR_UINT16) == 4);

struct EFI_IFR_UINT32 {
  EFI_IFR_OP_HEADER Header;
  UINT32 Value;
};
static_assert(sizeof(EFI_IFR_UINT32) == 6);

struct EFI_IFR_UINT64 {
  EFI_IFR_OP_HEADER Header;
  UINT64 Value;
};
static_assert(sizeof(EFI_IFR_UINT64) == 10);

// Header-only opcodes: END, AND, OR, NOT, TRUE, FALSE, ONE, ZERO, ONES,
// EQUAL, NOT_EQUAL, VERSION, ... share this shape.
struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};
static_assert(sizeof(EFI_IFR_END) == 2);
// These names are aliases of one type, so the compiler can't tell an AND from an END. The OpCode
// byte alone makes the difference and has to be set explicitly.
typedef EFI_IFR_END EFI_IFR_AND;
typedef EFI_IFR_END EFI_IFR_OR;
typedef EFI_IFR_END EFI_IFR_NOT;
typedef EFI_IFR_END EFI_IFR_TRUE;
typedef EFI_IFR_END EFI_IFR_FALSE;
typedef EFI_IFR_END EFI_IFR_EQUAL;
typedef EFI_IFR_END EFI_IFR_NOT_EQUAL;
typedef EFI_IFR_END EFI_IFR_VERSION;
#pragma pack(pop)

// Opcode length and scope bit from the raw bytes, for walkers of packages
// that must not trust bit-field layout.
inline UINT8 IfrOpLength(const UINT8* op) { return static_cast<UINT8>(op[1] & 0x7F); }
// A second byte of 0x8E has bit 7 set, so a scope opens, and its low seven bits give a length of
// 14. Both helpers read op[1], so the caller must first make sure that two bytes remain.
inline bool IfrOpScope(const UINT8* op) { return (op[1] & 0x80) != 0; }
