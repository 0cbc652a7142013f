// HelpPageLayoutProtocol: the hot-key help page of the setup front end, as
// data — its widget tree, the layout tables of the current layout class and
// three callbacks the front end calls while it builds the page.
#pragma once

#include "platform/LayoutData.h"

inline constexpr EFI_GUID HELP_PAGE_LAYOUT_PROTOCOL_GUID = {0x54db046f, 0x94cf, 0x4e6f, {0xb0, 0xfb, 0xf7, 0x03, 0xa6, 0xfa, 0x6e, 0x5b}};

// (1) appends the hot-key marker to the selectable children of a node;
// (2) points 64-byte front-end entries at object 0x7829; (3) hands the
// driver's HII handle to the front end's text nodes.
typedef EFI_STATUS(EFIAPI* HELP_PAGE_ADD_MARKERS)(WidgetNode* Node);
typedef EFI_STATUS(EFIAPI* HELP_PAGE_SET_ENTRY_OBJECTS)(VOID* Entries, UINTN Count);
typedef EFI_STATUS(EFIAPI* HELP_PAGE_SET_HII_HANDLES)(WidgetNode* Node);

inline constexpr UINTN kHelpPageTables = 11;

struct LayoutDescriptor {
  const WidgetTemplate* Tree;
  UINTN TemplateCount;  // 45
  PropertyRecord* Tables[kHelpPageTables];
  HELP_PAGE_ADD_MARKERS AddMarkers;
  HELP_PAGE_SET_ENTRY_OBJECTS SetEntryObjects;
  HELP_PAGE_SET_HII_HANDLES SetHiiHandles;
  PropertyRecord* PageTable;  // the 36-object 0x6000 table
  VOID* Reserved;             // always NULL
};
static_assert(sizeof(LayoutDescriptor) == 8 * (2 + kHelpPageTables + 3 + 2));
static_assert(offsetof(LayoutDescriptor, AddMarkers) == 8 * 13);
