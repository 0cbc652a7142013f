/*
 * Checks the engine's shared state and prints a summary of it through a caller's sink, changing
 * nothing in either case. The check returns the text of the first broken rule, or null. Node
 * pointers are only compared or printed, but the check reads the layout tables, so these must
 * still exist.
 */
#include "platform/ui/UiEngine.h"
#include "support/Print.h"

namespace {

// Layout tables end within this many records.
inline constexpr UINTN kMaxTableRecords = 4096;

}  // namespace

const CHAR8* CheckUiEngineInvariants() {
  // Comes first because TreeCount bounds every index into Trees below.
  if (Engine.TreeCount > kMaxUiTrees) return "more trees than the registry holds";
  for (UINTN i = 0; i < Engine.TreeCount; ++i) {
    const UiTree& tree = Engine.Trees[i];
    if (tree.Nodes == nullptr || tree.Table == nullptr) return "tree without nodes or table";
    for (UINTN j = i + 1; j < Engine.TreeCount; ++j) {
      if (Engine.Trees[j].Nodes == tree.Nodes) return "tree registered twice";
    }
    // Only a record with both ids zero ends a table; the limit stops the scan when there is none.
    UINTN n = 0;
    while (n < kMaxTableRecords && (tree.Table[n].ObjectId != 0 || tree.Table[n].PropertyId != 0)) ++n;
    if (n == kMaxTableRecords) return "layout table without its end record";
  }
  if (Engine.LoopRunning) return "input loop still marked running";
  if (Engine.Language[0] == 0) return "no language";
  return nullptr;
}

// The sink gets the same buffer for each line, so it must copy what it wants to keep.
void DumpUiEngine(UiDumpSink sink, VOID* context) {
  CHAR8 line[160];
  PrintToBuffer(line, sizeof(line), 0, "ui engine: %ld trees, current %p, language %a\n", Engine.TreeCount,
                Engine.Current, Engine.Language);
  sink(line, context);
  for (UINTN i = 0; i < Engine.TreeCount; ++i) {
    PrintToBuffer(line, sizeof(line), 0, "  tree %ld: nodes %p table %p\n", i, Engine.Trees[i].Nodes,
                  Engine.Trees[i].Table);
    sink(line, context);
  }
  PrintToBuffer(line, sizeof(line), 0, "  draws %ld redraws %ld texts %ld images %ld flushes %ld\n", Engine.Counters.Draws,
                Engine.Counters.Redraws, Engine.Counters.TextsDrawn, Engine.Counters.ImagesDrawn,
                Engine.Counters.Flushes);
  sink(line, context);
}
