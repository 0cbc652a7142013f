// UI engine stand-in: lays widget trees out with their layout tables and
// draws them into the graphics-output framebuffer — fills with opacity, the
// engine's own images (panel, buttons, progress-bar steps, key caps), QR
// pixel buffers and text in the Unifont-derived font — and runs a key loop
// on the console input. Also provides the display-refresh, layout-class and
// cursor-control services the screens use.
#pragma once

#include "platform/CursorControl.h"
#include "platform/DisplayRefresh.h"
#include "platform/LayoutClass.h"
#include "platform/UiEngine.h"
#include "uefi/protocol/GraphicsOutput.h"

// A tree handed to CreateTree: its node array (root first) and layout table.
struct UiTree {
  WidgetNode* Nodes;
  PropertyRecord* Table;
};

inline constexpr UINTN kMaxUiTrees = 16;

// What the engine and the screen services did, for tests and debugging.
struct UiEngineCounters {
  UINTN Draws;         // DrawTree calls
  UINTN Redraws;       // Redraw calls
  UINTN Applies;       // Apply calls
  UINTN Invalidates;   // Invalidate calls
  UINTN Flushes;       // display refresh calls
  UINTN ImagesDrawn;   // engine images painted, by DrawTree and Redraw
  UINTN TextsDrawn;    // texts painted
  UINTN MissingTexts;  // texts whose string could not be read
  UINTN MissingGlyphs; // characters the font has no glyph for
};

struct CursorState {
  UINTN AreaX, AreaY, AreaWidth, AreaHeight;
  UINTN X, Y;
  UINTN Applies;
};

// Engine state; one engine per image. Reset by UiEngineEntry.
struct UiEngineState {
  UiTree Trees[kMaxUiTrees];
  UINTN TreeCount;
  WidgetNode* Current;
  bool LoopRunning;
  UINTN LoopResult;
  EFI_INPUT_KEY LastKey;
  CHAR8 Language[16];
  UiEngineCounters Counters;
  CursorState PendingCursor;
  CursorState Cursor;  // as last applied
};

extern UiEngineState Engine;
extern UI_ENGINE_PROTOCOL UiEngineInterface;
extern DISPLAY_REFRESH_PROTOCOL DisplayRefreshInterface;
extern LAYOUT_CLASS_PROTOCOL LayoutClassInterface;
extern CURSOR_CONTROL_PROTOCOL CursorControlInterface;

// Tree lookups.
const UiTree* TreeOfNode(const WidgetNode* node);
const PropertyRecord* FindProperty(const PropertyRecord* table, UINT32 objectId, UINT32 propertyId);
bool NodeVisible(const WidgetNode* node);

// Drawing: a node and its visible descendants, onto the current framebuffer.
void RenderSubtree(const UiTree& tree, const WidgetNode* node);

// The key loop members (UiInput.cpp).
EFI_STATUS EFIAPI UiRunInputLoop(UINTN Context);
EFI_STATUS EFIAPI UiEndInputLoop(UINTN Context, UINTN Result);
EFI_STATUS EFIAPI UiGetLastKey(UINTN Context, UINTN Reserved, EFI_INPUT_KEY* Key);

// The graphics output the engine draws on, or nullptr.
EFI_GRAPHICS_OUTPUT_PROTOCOL* EngineScreen();

// Debugging and tests: the trees the engine knows and a check of its state
// (NULL when it holds, else what is wrong). Trees are not walked: their
// owners may have released them.
typedef void (*UiDumpSink)(const CHAR8* line, VOID* context);
void DumpUiEngine(UiDumpSink sink, VOID* context);
const CHAR8* CheckUiEngineInvariants();

extern "C" EFI_STATUS EFIAPI UiEngineEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
