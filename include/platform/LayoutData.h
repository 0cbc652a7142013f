// Screen descriptions shared between a screen provider (widget trees and
// layout tables) and the platform's UI engine: property records, widget
// templates, widget nodes and their data. The engine reads them in place.
#pragma once

#include "uefi/Base.h"
#include "uefi/hii/HiiPackage.h"

#pragma pack(push, 1)
// One property of one object. A table is runs of records, one run per
// object, each ended by a record with property id 0; the table ends with a
// record whose object id and property id are both 0.
struct PropertyRecord {
  UINT32 ObjectId;
  UINT32 PropertyId;
  union {
    UINT32 Integer;   // coordinates, sizes, ids, flags, ARGB colours
    EFI_GUID Guid;    // font
    UINT64 Pointer;   // QR pixel buffer
    struct {
      UINT32 ImageId;
      UINT16 Reserved;
      UINT16 SourceKind;  // record offset 14
      UINT64 Handle;      // record offset 16: image whose resources hold the image
    } Image;
    UINT8 Bytes[16];
  } Value;
};
#pragma pack(pop)
static_assert(sizeof(PropertyRecord) == 24);
static_assert(offsetof(PropertyRecord, Value) == 8);
static_assert(offsetof(PropertyRecord, Value.Image.SourceKind) == 14);
static_assert(offsetof(PropertyRecord, Value.Image.Handle) == 16);

// Property ids with a meaning on screen; every other id is carried unchanged.
inline constexpr UINT32 kPropX = 0x12d;
inline constexpr UINT32 kPropY = 0x12e;
inline constexpr UINT32 kPropWidth = 0x12f;
inline constexpr UINT32 kPropHeight = 0x130;
inline constexpr UINT32 kPropTextColour = 0x131;
inline constexpr UINT32 kPropFillColour = 0x132;
inline constexpr UINT32 kPropFont = 0x135;
inline constexpr UINT32 kPropFontSize = 0x136;
inline constexpr UINT32 kPropAlignment = 0x138;  // 0 left, 1 centre, 2 right
inline constexpr UINT32 kPropImage = 0x139;
inline constexpr UINT32 kPropFocusImage = 0x142;  // a button's image while it has the focus
inline constexpr UINT32 kPropFillOpacity = 0x147;
inline constexpr UINT32 kPropQrPixels = 0x200;
inline constexpr UINT32 kPropQrBytes = 0x201;
inline constexpr UINT32 kPropQrWidth = 0x202;
inline constexpr UINT32 kPropQrHeight = 0x203;

// Image properties: the engine resolves their image id against the image
// named by the record's handle when the source kind is 3.
inline constexpr UINT32 kImageProperties[] = {0x139, 0x142, 0x145, 0x15b, 0x191, 0x192, 0x193, 0x194,
                                              0x195, 0x196, 0x197, 0x198, 0x1bd, 0x1be, 0x1001};
inline constexpr UINT16 kImageSourceImageHandle = 3;

inline constexpr EFI_GUID kLayoutFontGuid = {0x10131007, 0x9edd, 0x469f, {0xa0, 0x7a, 0x6d, 0x87, 0x5c, 0x1f, 0xf8, 0x5f}};

// Widget kinds of the templates.
inline constexpr UINT32 kKindRoot = 2001;
inline constexpr UINT32 kKindText = 1001;
inline constexpr UINT32 kKindTextButton = 1002;
inline constexpr UINT32 kKindPlain = 1005;
inline constexpr UINT32 kKindGroup = 2002;
inline constexpr UINT32 kKindPanel = 2003;

struct WidgetNode;

// Event handler of a root or button: the node it belongs to and the event
// (kUiEventKey for a key the engine read, kUiEventPress for a pressed button).
typedef EFI_STATUS(EFIAPI* WIDGET_HANDLER)(WidgetNode* Node, UINTN Event);
inline constexpr UINTN kUiEventKey = 1;
inline constexpr UINTN kUiEventPress = 2;

struct WidgetTemplate {
  UINT64 Handler;  // WIDGET_HANDLER or 0
  UINT16 StringId;
  UINT16 Reserved;
  UINT32 TextAttribute;
  UINT32 Kind;
  UINT32 ParentId;
  UINT32 WidgetId;
  UINT32 ObjectId;
};
static_assert(sizeof(WidgetTemplate) == 32);
static_assert(offsetof(WidgetTemplate, TextAttribute) == 12 && offsetof(WidgetTemplate, ObjectId) == 28);

// Kind codes of WidgetData.
inline constexpr UINT32 kKindCodeRoot = 0x80001;
inline constexpr UINT32 kKindCodeText = 0x80002;
inline constexpr UINT32 kKindCodeTextButton = 0x80003;

inline constexpr UINT32 kWidgetDataSignature = 0x1001;
inline constexpr UINT32 kWidgetDataAddedSignature = 0x1000;  // nodes added by a help-page callback

inline constexpr UINT8 kVisible = 0;
inline constexpr UINT8 kHidden = 2;

struct RootKindData {
  WIDGET_HANDLER Handler;
};

struct TextKindData {
  EFI_STRING_ID StringId;
  EFI_HII_HANDLE HiiHandle;
};
static_assert(offsetof(TextKindData, HiiHandle) == 8);

struct TextButtonKindData {
  EFI_STRING_ID StringId;
  EFI_HII_HANDLE HiiHandle;
  WIDGET_HANDLER Handler;
};
static_assert(offsetof(TextButtonKindData, Handler) == 16);

struct WidgetData {
  UINT32 Signature;
  UINT32 KindCode;
  VOID* KindData;
  UINT8 Visibility;
  UINT8 Reserved[55];
};
static_assert(sizeof(WidgetData) == 72);
static_assert(offsetof(WidgetData, Visibility) == 16);

struct WidgetNode {
  WidgetData* Data;
  UINT32 TextAttribute;
  UINT32 Kind;
  UINT8 Marker;      // always 4
  UINT8 HasHandler;  // 1 when the template has a handler
  UINT16 Reserved;
  UINT32 ObjectId;
  UINT32 WidgetId;
  UINT32 Reserved2;
  WidgetNode* Parent;
  WidgetNode* FirstChild;
  WidgetNode* NextSibling;
  WidgetNode* PreviousSibling;
  UINT64 EngineState[3];  // the engine's own per-node state
};
static_assert(sizeof(WidgetNode) == 88);
static_assert(offsetof(WidgetNode, ObjectId) == 20 && offsetof(WidgetNode, Parent) == 32);
static_assert(offsetof(WidgetNode, PreviousSibling) == 56);

// Makes `child` the last child of `parent` (the trees' builders: the
// driver's screens and help page, and the recovery demo's help tree).
inline void AppendWidgetChild(WidgetNode* parent, WidgetNode* child) {
  child->Parent = parent;
  child->NextSibling = nullptr;
  child->PreviousSibling = nullptr;
  if (parent->FirstChild == nullptr) {
    parent->FirstChild = child;
    return;
  }
  WidgetNode* last = parent->FirstChild;
  while (last->NextSibling != nullptr) last = last->NextSibling;
  last->NextSibling = child;
  child->PreviousSibling = last;
}
