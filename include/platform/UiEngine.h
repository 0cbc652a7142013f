// UiEngineProtocol: the platform's drawing service for widget trees laid
// out by layout tables (platform/LayoutData.h). Members sit at fixed byte
// offsets; the slots between them belong to the engine.
#pragma once

#include "platform/LayoutData.h"
#include "uefi/protocol/SimpleTextIn.h"

inline constexpr EFI_GUID UI_ENGINE_PROTOCOL_GUID = {0xa2df5376, 0xc2ed, 0x49c0, {0x90, 0xff, 0x8b, 0x17, 0x3b, 0x0f, 0xd0, 0x66}};

// Every member takes a context word first, which callers pass as 0.
typedef EFI_STATUS(EFIAPI* UI_DRAW_TREE)(UINTN Context, WidgetNode* Root, WidgetData* RootData);
typedef EFI_STATUS(EFIAPI* UI_MAKE_CURRENT)(UINTN Context, WidgetNode* Nodes);
typedef EFI_STATUS(EFIAPI* UI_INVALIDATE)(UINTN Context, WidgetNode* Node, UINTN Flags);
typedef EFI_STATUS(EFIAPI* UI_APPLY)(UINTN Context, WidgetNode* Node);
typedef EFI_STATUS(EFIAPI* UI_RUN_INPUT_LOOP)(UINTN Context);
typedef EFI_STATUS(EFIAPI* UI_END_INPUT_LOOP)(UINTN Context, UINTN Result);
typedef EFI_STATUS(EFIAPI* UI_CREATE_TREE)(UINTN Context, WidgetNode* Nodes, PropertyRecord* Table);
typedef EFI_STATUS(EFIAPI* UI_GET_LAST_KEY)(UINTN Context, UINTN Reserved, EFI_INPUT_KEY* Key);
typedef EFI_STATUS(EFIAPI* UI_REDRAW)(UINTN Context, WidgetNode* Node);
// Engine-specific: the language texts are shown in (RFC 4646, e.g. "en-US").
typedef EFI_STATUS(EFIAPI* UI_SET_LANGUAGE)(const CHAR8* Language);

struct UI_ENGINE_PROTOCOL {
  VOID* Slot00[3];
  UI_DRAW_TREE DrawTree;          // 0x18
  UI_MAKE_CURRENT MakeCurrent;    // 0x20
  VOID* Slot28;
  UI_INVALIDATE Invalidate;       // 0x30
  VOID* Slot38[4];
  UI_APPLY Apply;                 // 0x58
  VOID* Slot60[6];
  UI_RUN_INPUT_LOOP RunInputLoop; // 0x90
  UI_END_INPUT_LOOP EndInputLoop; // 0x98
  VOID* SlotA0[4];
  UI_CREATE_TREE CreateTree;      // 0xc0
  VOID* SlotC8[2];
  UI_GET_LAST_KEY GetLastKey;     // 0xd8
  UI_REDRAW Redraw;               // 0xe0
  UI_SET_LANGUAGE SetLanguage;    // 0xe8
};
static_assert(offsetof(UI_ENGINE_PROTOCOL, DrawTree) == 0x18 && offsetof(UI_ENGINE_PROTOCOL, MakeCurrent) == 0x20);
static_assert(offsetof(UI_ENGINE_PROTOCOL, Invalidate) == 0x30 && offsetof(UI_ENGINE_PROTOCOL, Apply) == 0x58);
static_assert(offsetof(UI_ENGINE_PROTOCOL, RunInputLoop) == 0x90 && offsetof(UI_ENGINE_PROTOCOL, EndInputLoop) == 0x98);
static_assert(offsetof(UI_ENGINE_PROTOCOL, CreateTree) == 0xc0 && offsetof(UI_ENGINE_PROTOCOL, GetLastKey) == 0xd8);
static_assert(offsetof(UI_ENGINE_PROTOCOL, Redraw) == 0xe0 && offsetof(UI_ENGINE_PROTOCOL, SetLanguage) == 0xe8);

// Invalidate flag the screens pass: the node's look changed.
inline constexpr UINTN kUiInvalidateLook = 4;
