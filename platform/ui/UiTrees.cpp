// The engine's members over trees: creation, the current tree, visibility
// and redraws. Layout tables are read in place.
#include "platform/ui/UiEngine.h"

#include "support/Library.h"

// Keeps a table of registered widget trees, each a root node with its property table, and the
// counters, current tree and language that go with them. The functions below reach callers through
// UiEngineInterface and share the one Engine state. A draw or redraw climbs from the given node to
// its root, finds that root in the table and passes the tree to RenderSubtree, so a tree must be
// registered with CreateTree first.
UiEngineState Engine = {};

namespace {

// After 4096 steps the node reached is returned as it is, which ends the climb even in a loop. A
// null node gives null.
const WidgetNode* RootOf(const WidgetNode* node) {
  // Guards against a parent loop in a corrupted tree.
  for (UINTN depth = 0; node != nullptr && node->Parent != nullptr && depth < 4096; ++depth) node = node->Parent;
  return node;
}

// A root that is already registered keeps its place and only gets the new property table, so a
// root has one entry.
EFI_STATUS EFIAPI CreateTree(UINTN, WidgetNode* Nodes, PropertyRecord* Table) {
  if (Nodes == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < Engine.TreeCount; ++i) {
    if (Engine.Trees[i].Nodes == Nodes) {
      Engine.Trees[i].Table = Table;
      return EFI_SUCCESS;
    }
  }
  if (Engine.TreeCount == kMaxUiTrees) {
    // The oldest tree gives way; callers that release trees never get here.
    for (UINTN i = 1; i < kMaxUiTrees; ++i) Engine.Trees[i - 1] = Engine.Trees[i];
    // The shift leaves the last slot free for the new tree. It also moves entries, so a pointer
    // from TreeOfNode may then refer to another tree.
    --Engine.TreeCount;
  }
  Engine.Trees[Engine.TreeCount++] = {Nodes, Table};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MakeCurrent(UINTN, WidgetNode* Nodes) {
  if (Nodes == nullptr) return EFI_INVALID_PARAMETER;
  Engine.Current = Nodes;
  return EFI_SUCCESS;
}

// A null root ends as EFI_NOT_FOUND through TreeOfNode. Visibility of the root is not tested here,
// unlike in Redraw.
EFI_STATUS EFIAPI DrawTree(UINTN, WidgetNode* Root, WidgetData*) {
  const UiTree* tree = TreeOfNode(Root);
  if (tree == nullptr) return EFI_NOT_FOUND;
  ++Engine.Counters.Draws;
  RenderSubtree(*tree, Root);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Redraw(UINTN, WidgetNode* Node) {
  const UiTree* tree = TreeOfNode(Node);
  if (tree == nullptr) return EFI_NOT_FOUND;
  // Counts the request even when the node is hidden and nothing is rendered.
  ++Engine.Counters.Redraws;
  if (NodeVisible(Node)) RenderSubtree(*tree, Node);
  return EFI_SUCCESS;
}

// Only counts the call; no drawing follows from it.
EFI_STATUS EFIAPI Invalidate(UINTN, WidgetNode* Node, UINTN) {
  if (Node == nullptr) return EFI_INVALID_PARAMETER;
  ++Engine.Counters.Invalidates;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Apply(UINTN, WidgetNode* Node) {
  if (Node == nullptr) return EFI_INVALID_PARAMETER;
  ++Engine.Counters.Applies;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetLanguage(const CHAR8* Language) {
  if (Language == nullptr) return EFI_INVALID_PARAMETER;
  UINTN n = 0;
  for (; Language[n] != 0; ++n) {
    // One byte stays reserved for the NUL: an 8-byte field takes 7 characters. The length is
    // checked before copying, so a rejected language leaves the old one whole.
    if (n + 1 >= sizeof(Engine.Language)) return EFI_INVALID_PARAMETER;
  }
  for (UINTN i = 0; i <= n; ++i) Engine.Language[i] = Language[i];
  return EFI_SUCCESS;
}


}  // namespace

const UiTree* TreeOfNode(const WidgetNode* node) {
  const WidgetNode* root = RootOf(node);
  for (UINTN i = 0; root != nullptr && i < Engine.TreeCount; ++i) {
    if (Engine.Trees[i].Nodes == root) return &Engine.Trees[i];
  }
  return nullptr;
}

const PropertyRecord* FindProperty(const PropertyRecord* table, UINT32 objectId, UINT32 propertyId) {
  // Only a record with both ids zero ends the table; one zero id is an ordinary record.
  for (const PropertyRecord* r = table; r->ObjectId != 0 || r->PropertyId != 0; ++r) {
    if (r->ObjectId == objectId && r->PropertyId == propertyId) return r;
  }
  return nullptr;
}

// Looks at the node alone, not at its parents. A node without data counts as visible.
bool NodeVisible(const WidgetNode* node) { return node->Data == nullptr || node->Data->Visibility != kHidden; }


// Values fill the members by position, so their order must follow the protocol's declaration.
UI_ENGINE_PROTOCOL UiEngineInterface = {
    {nullptr, nullptr, nullptr}, DrawTree, MakeCurrent, nullptr, Invalidate, {nullptr, nullptr, nullptr, nullptr},
    Apply, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}, UiRunInputLoop, UiEndInputLoop,
    {nullptr, nullptr, nullptr, nullptr}, CreateTree, {nullptr, nullptr}, UiGetLastKey, Redraw, SetLanguage};
