// Callbacks the setup front end calls on its own help-page nodes. Their
// kind data belongs to the front end; the offsets below are its layout.
#include "drivers/recovery-notice/NoticeGlobals.h"
#include "support/MemoryLib.h"

namespace {

// Adjusts the widget nodes and entry records that the front end passes in. AddMarkers hangs a copy
// of MarkerNode under flagged children, SetEntryObjects stamps an object id into fixed-size
// records, and SetHiiHandles stores Notice.HiiHandle in text nodes. Null input and failed
// allocations also return EFI_SUCCESS, so the caller never sees an error. The three pointers at
// the end hand the functions to Entry.cpp, which copies them into the descriptors.
inline constexpr UINT32 kMarkerObject = 0x782b;
inline constexpr UINT32 kMarkedObject = 0x782e;
inline constexpr UINT32 kEntryObject = 0x7829;
inline constexpr UINT32 kFrontEndTextKind = 0x10013;
inline constexpr UINT32 kFrontEndGroupedKinds[] = {0x10013, 0x10017, 0x10018};

// The hot-key marker every marked child gets a copy of.
WidgetData MarkerData = {kWidgetDataSignature, 0, nullptr, kVisible, {}};
WidgetNode MarkerNode = {&MarkerData, 0, kKindPlain, 4, 0, 0, kMarkerObject, 0, 0, nullptr, nullptr, nullptr, nullptr, {}};

UINT32 KindField32(const WidgetNode* node, UINTN offset) {
  const UINT8* kind = static_cast<const UINT8*>(node->Data->KindData);
  UINT32 value = 0;
  // Assembled byte by byte, lowest first, so the offset needs no alignment: 01 00 00 00 reads as
  // 1.
  for (UINTN i = 0; i < 4; ++i) value |= static_cast<UINT32>(kind[offset + i]) << (8 * i);
  return value;
}

// This driver's root and text nodes carry kind data shorter than the
// front end's; only the front end's nodes are read past their start.
bool HasFrontEndKindData(const WidgetNode* node) {
  if (node->Data == nullptr || node->Data->KindData == nullptr) return false;
  return node->Data->KindCode != kKindCodeRoot && node->Data->KindCode != kKindCodeText;
}

void StoreHiiHandle(WidgetNode* node) {
  auto* kind = static_cast<UINT8*>(node->Data->KindData);
  EFI_HII_HANDLE handle = Notice.HiiHandle;
  const auto* bytes = reinterpret_cast<const UINT8*>(&handle);
  // Overwrites the handle field that starts at byte 40. Callers must have passed
  // HasFrontEndKindData first, since shorter kind data would be overrun.
  for (UINTN i = 0; i < sizeof(handle); ++i) kind[40 + i] = bytes[i];
}

bool IsGroupedKind(UINT32 code) {
  for (UINT32 kind : kFrontEndGroupedKinds) {
    if (kind == code) return true;
  }
  return false;
}

EFI_STATUS EFIAPI AddMarkers(WidgetNode* Node) {
  if (Node == nullptr) return EFI_SUCCESS;
  for (WidgetNode* child = Node->FirstChild; child != nullptr; child = child->NextSibling) {
    if (child->Data == nullptr || child->Data->Visibility == kHidden || !HasFrontEndKindData(child)) continue;
    // Only children whose 32-bit field at offset 20 equals 1 get a marker.
    if (KindField32(child, 20) != 1) continue;
    auto* marker = static_cast<WidgetNode*>(AllocateZeroedPool(EfiBootServicesData, sizeof(WidgetNode)));
    auto* data = static_cast<WidgetData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(WidgetData)));
    // One of the two allocations may have succeeded, so both are released. Markers attached in
    // earlier rounds stay.
    if (marker == nullptr || data == nullptr) {
      FreeLibPool(marker);
      FreeLibPool(data);
      return EFI_SUCCESS;  // the page just shows fewer markers
    }
    *marker = MarkerNode;
    *data = MarkerData;
    data->Signature = kWidgetDataAddedSignature;
    // Each marker points at its own data; otherwise all of them would share MarkerData.
    marker->Data = data;
    marker->FirstChild = nullptr;
    AppendWidgetChild(child, marker);
    // The child takes on another object id of the group that starts at 0x782a, to which the
    // marker's 0x782b belongs too.
    child->ObjectId = kMarkedObject;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetEntryObjects(VOID* Entries, UINTN Count) {
  if (Entries == nullptr) return EFI_SUCCESS;
  auto* entry = static_cast<UINT8*>(Entries);
  for (UINTN i = 0; i < Count; ++i, entry += 64) {
    // Bytes 28 to 31 of each 64-byte entry receive the id lowest byte first: 29 78 00 00.
    for (UINTN b = 0; b < 4; ++b) entry[28 + b] = static_cast<UINT8>(kEntryObject >> (8 * b));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetHiiHandles(WidgetNode* Node) {
  if (Node == nullptr) return EFI_SUCCESS;
  for (WidgetNode* child = Node->FirstChild; child != nullptr; child = child->NextSibling) {
    if (HasFrontEndKindData(child) && child->Data->KindCode == kFrontEndTextKind) StoreHiiHandle(child);
    // The walk goes one level deeper only below these two widget ids, and there it accepts all
    // three grouped kinds instead of just the text kind.
    if (child->WidgetId != 0x7003 && child->WidgetId != 0x7024) continue;
    for (WidgetNode* grandchild = child->FirstChild; grandchild != nullptr; grandchild = grandchild->NextSibling) {
      if (HasFrontEndKindData(grandchild) && IsGroupedKind(grandchild->Data->KindCode)) StoreHiiHandle(grandchild);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

HELP_PAGE_ADD_MARKERS HelpAddMarkers = AddMarkers;
HELP_PAGE_SET_ENTRY_OBJECTS HelpSetEntryObjects = SetEntryObjects;
HELP_PAGE_SET_HII_HANDLES HelpSetHiiHandles = SetHiiHandles;
