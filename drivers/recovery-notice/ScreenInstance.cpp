/*
 * Turns a flat array of widget templates into a linked node tree for the UI engine, and later
 * changes or frees that tree. BuildInstance allocates one node array plus separate data and kind
 * data for each node, links children to parents by widget id and passes the result to the engine.
 * The caller owns the nodes and must give ReleaseInstance the same count. SetObjectVisibility
 * finds a node through the links and has the engine redraw it. The engine, string handle and boot
 * services come from Notice, which must be filled in first.
 */
#include "drivers/recovery-notice/ScreenInstance.h"

#include "drivers/recovery-notice/NoticeGlobals.h"
#include "platform/CursorControl.h"
#include "support/MemoryLib.h"
#include "uefi/protocol/GraphicsOutput.h"

namespace {

// A null result can mean a kind without extra data or a failed allocation. The kind code tells
// them apart: it is set before allocating, and is 0 for a kind without data.
VOID* KindDataOf(const WidgetTemplate& t, UINT32* kindCode) {
  switch (t.Kind) {
    case kKindRoot: {
      *kindCode = kKindCodeRoot;
      auto* data = static_cast<RootKindData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(RootKindData)));
      if (data != nullptr) data->Handler = reinterpret_cast<WIDGET_HANDLER>(t.Handler);
      return data;
    }
    case kKindText: {
      *kindCode = kKindCodeText;
      auto* data = static_cast<TextKindData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(TextKindData)));
      if (data != nullptr) *data = {t.StringId, Notice.HiiHandle};
      return data;
    }
    case kKindTextButton: {
      *kindCode = kKindCodeTextButton;
      auto* data = static_cast<TextButtonKindData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(TextButtonKindData)));
      if (data != nullptr) *data = {t.StringId, Notice.HiiHandle, reinterpret_cast<WIDGET_HANDLER>(t.Handler)};
      return data;
    }
    default:
      *kindCode = 0;
      return nullptr;
  }
}

}  // namespace

void ReleaseInstance(WidgetNode* nodes, UINTN count) {
  if (nodes == nullptr) return;
  // The node array and, as nothing else refers to them once the instance
  // is gone, each node's data and kind data.
  for (UINTN i = 0; i < count; ++i) {
    // The array starts zeroed, so after a failed build the nodes not yet reached have null data
    // and are skipped.
    if (nodes[i].Data == nullptr) continue;
    FreeLibPool(nodes[i].Data->KindData);
    FreeLibPool(nodes[i].Data);
  }
  FreeLibPool(nodes);
}

WidgetNode* BuildInstance(const WidgetTemplate* tree, UINTN count, PropertyRecord* table) {
  auto* nodes = static_cast<WidgetNode*>(AllocateZeroedPool(EfiBootServicesData, count * sizeof(WidgetNode)));
  if (nodes == nullptr) return nullptr;
  for (UINTN i = 0; i < count; ++i) {
    const WidgetTemplate& t = tree[i];
    auto* data = static_cast<WidgetData*>(AllocateZeroedPool(EfiBootServicesData, sizeof(WidgetData)));
    if (data == nullptr) {
      ReleaseInstance(nodes, count);
      return nullptr;
    }
    // Attached before the kind data is allocated, so that ReleaseInstance can find and free it if
    // that allocation fails.
    nodes[i].Data = data;
    data->Signature = kWidgetDataSignature;
    data->KindData = KindDataOf(t, &data->KindCode);
    if (data->KindCode != 0 && data->KindData == nullptr) {
      ReleaseInstance(nodes, count);
      return nullptr;
    }
    nodes[i].TextAttribute = t.TextAttribute;
    nodes[i].Kind = t.Kind;
    nodes[i].ObjectId = t.ObjectId;
    nodes[i].WidgetId = t.WidgetId;
    nodes[i].HasHandler = t.Handler != 0 ? 1 : 0;
    nodes[i].Marker = 4;
  }
  // Linking waits until all nodes are filled in, because a parent may stand after its child in the
  // template array. Parent id 0 marks a node without a parent.
  for (UINTN i = 0; i < count; ++i) {
    if (tree[i].ParentId == 0) continue;
    // Widget ids are unique in every tree: the first match is the parent.
    for (UINTN j = 0; j < count; ++j) {
      if (j != i && nodes[j].WidgetId == tree[i].ParentId) {
        AppendWidgetChild(&nodes[j], &nodes[i]);
        break;
      }
    }
  }
  (void)Notice.UiEngine->CreateTree(0, nodes, table);
  return nodes;
}

// The loop also covers the siblings of the starting node. The first match wins, and a null start
// gives null.
WidgetNode* FindObject(WidgetNode* node, UINT32 objectId) {
  // Depth first, parent before children; recursion depth is the tree depth.
  for (; node != nullptr; node = node->NextSibling) {
    if (node->ObjectId == objectId) return node;
    if (WidgetNode* inner = FindObject(node->FirstChild, objectId)) return inner;
  }
  return nullptr;
}

void SetObjectVisibility(WidgetNode* root, UINT32 objectId, UINT8 visibility) {
  WidgetNode* node = FindObject(root, objectId);
  if (node == nullptr || node->Data == nullptr) return;
  // The new state must be in the node before the engine is told to apply and redraw it.
  node->Data->Visibility = visibility;
  (void)Notice.UiEngine->Apply(0, node);
  (void)Notice.UiEngine->Invalidate(0, node, kUiInvalidateLook);
  (void)Notice.UiEngine->Redraw(0, node);
}

// If either protocol or the mode information is missing, the pointer stays as it was. Values of
// corner other than 1 centre it.
void PositionPointer(UINTN corner) {
  EFI_GUID cursorGuid = CURSOR_CONTROL_PROTOCOL_GUID;
  EFI_GUID gopGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  VOID* cursorInterface = nullptr;
  VOID* gopInterface = nullptr;
  if (EFI_ERROR(Notice.BootServices->LocateProtocol(&cursorGuid, nullptr, &cursorInterface))) return;
  if (EFI_ERROR(Notice.BootServices->LocateProtocol(&gopGuid, nullptr, &gopInterface))) return;
  auto* cursor = static_cast<CURSOR_CONTROL_PROTOCOL*>(cursorInterface);
  auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(gopInterface);
  if (gop->Mode == nullptr || gop->Mode->Info == nullptr) return;
  const UINTN width = gop->Mode->Info->HorizontalResolution;
  const UINTN height = gop->Mode->Info->VerticalResolution;
  // On a 1920 x 1080 screen the pointer is set to (1920, 1080), one past the last pixel each way,
  // which the larger area leaves room for.
  if (corner == 1) {
    (void)cursor->SetArea(0, 0, 3840, 2160);
    (void)cursor->SetPosition(width, height);
  } else {
    (void)cursor->SetArea(0, 0, width, height);
    (void)cursor->SetPosition(width / 2, height / 2);
  }
  (void)cursor->Apply();
}
