/*
 * Compares the live widget arrays with the templates they are built from, and prints them for
 * debugging. Both entry points first let one helper pair the array pointers in Notice with their
 * template and node count, and pass over arrays that are not built. The check goes through an
 * array node by node and only then walks its links as a tree; it stops at the first fault and
 * returns its text. Nothing here changes a node.
 */
#include "drivers/recovery-notice/NoticeCheck.h"

#include "drivers/recovery-notice/NoticeGlobals.h"
#include "drivers/recovery-notice/WidgetTrees.h"
#include "support/Print.h"

namespace {

struct Instance {
  const CHAR8* Name;
  WidgetNode* Nodes;
  const WidgetTemplate* Tree;
  UINTN Count;
};

// Screen and overlay are two arrays over the same template. Nodes is null while an instance is not
// built, so callers test it before they index.
void Instances(Instance out[3]) {
  out[0] = {"screen", Notice.Screen, kDownloadTree, kDownloadTemplates};
  out[1] = {"overlay", Notice.Overlay, kDownloadTree, kDownloadTemplates};
  out[2] = {"dialog", Notice.Dialog, DialogTree, kDialogTemplates};
}

UINT32 KindCodeOf(UINT32 kind) {
  if (kind == kKindRoot) return kKindCodeRoot;
  if (kind == kKindText) return kKindCodeText;
  if (kind == kKindTextButton) return kKindCodeTextButton;
  return 0;
}

const CHAR8* CheckNode(const WidgetNode& node, const WidgetTemplate& t) {
  // Must come first, because later tests read through Data.
  if (node.Data == nullptr || node.Data->Signature != kWidgetDataSignature) return "node without its widget data";
  if (node.Kind != t.Kind || node.ObjectId != t.ObjectId || node.WidgetId != t.WidgetId) return "node differs from its template";
  if (node.Data->KindCode != KindCodeOf(t.Kind)) return "kind code does not match the kind";
  // A kind with code 0 must carry no kind data and the coded kinds must have some, so the text
  // test below can dereference KindData.
  if ((node.Data->KindCode != 0) != (node.Data->KindData != nullptr)) return "kind data missing or unexpected";
  if (node.Data->Visibility != kVisible && node.Data->Visibility != kHidden) return "visibility neither shown nor hidden";
  if (node.Marker != 4 || node.HasHandler != (t.Handler != 0 ? 1 : 0)) return "marker or handler flag wrong";
  if (node.Data->KindCode == kKindCodeText || node.Data->KindCode == kKindCodeTextButton) {
    const auto* kind = static_cast<const TextKindData*>(node.Data->KindData);
    if (kind->StringId != t.StringId || kind->HiiHandle != Notice.HiiHandle) return "text kind data wrong";
  }
  return nullptr;
}

const CHAR8* CheckLinks(const WidgetNode* nodes, UINTN count) {
  UINTN reachable = 0;
  // Depth first without recursion: every node is visited once at most.
  const WidgetNode* node = &nodes[0];
  if (node->Parent != nullptr) return "root has a parent";
  while (node != nullptr) {
    if (node < nodes || node >= nodes + count) return "link leaves the node array";
    // This also ends the walk on a cycle: nodes stay inside the array, so visit count + 1 has to
    // be a repeat.
    if (++reachable > count) return "a node is reachable twice";
    for (const WidgetNode* child = node->FirstChild; child != nullptr; child = child->NextSibling) {
      if (child->Parent != node) return "child does not name its parent";
      if (child->NextSibling != nullptr && child->NextSibling->PreviousSibling != child) return "sibling links disagree";
    }
    if (node->FirstChild != nullptr) {
      node = node->FirstChild;
      continue;
    }
    while (node != nullptr && node->NextSibling == nullptr) node = node->Parent;
    // The climb stops at the first ancestor with a next sibling, or runs past the root to null,
    // which ends the walk. A root with children A and B gives visits 1, 2 and 3, then null.
    if (node != nullptr) node = node->NextSibling;
  }
  return reachable == count ? nullptr : "a node is not linked into the tree";
}

}  // namespace

const CHAR8* CheckNoticeInvariants() {
  Instance instances[3];
  Instances(instances);
  for (const Instance& instance : instances) {
    if (instance.Nodes == nullptr) continue;
    for (UINTN i = 0; i < instance.Count; ++i) {
      if (const CHAR8* fault = CheckNode(instance.Nodes[i], instance.Tree[i])) return fault;
    }
    if (const CHAR8* fault = CheckLinks(instance.Nodes, instance.Count)) return fault;
  }
  // Two unbuilt instances are both null and equal, which is no fault.
  if (Notice.Screen != nullptr && Notice.Screen == Notice.Overlay) return "screen and overlay are one instance";
  return nullptr;
}

void DumpNoticeInstances(NoticeDumpSink sink, VOID* context) {
  Instance instances[3];
  Instances(instances);
  CHAR8 line[160];
  for (const Instance& instance : instances) {
    PrintToBuffer(line, sizeof(line), 0, "%a: %a\n", instance.Name, instance.Nodes != nullptr ? "built" : "none");
    // The buffer is reused for the next line, so a sink must copy text it wants to keep.
    sink(line, context);
    if (instance.Nodes == nullptr) continue;
    for (UINTN i = 0; i < instance.Count; ++i) {
      const WidgetNode& n = instance.Nodes[i];
      PrintToBuffer(line, sizeof(line), 0, "  widget 0x%x object 0x%x kind %d %a\n", n.WidgetId, n.ObjectId, n.Kind,
                    n.Data != nullptr && n.Data->Visibility == kHidden ? "hidden" : "shown");
      sink(line, context);
    }
  }
}
