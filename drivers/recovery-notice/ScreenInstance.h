// Screen instances: a widget tree turned into linked widget nodes for the UI
// engine, with single widgets switched between shown and hidden.
#pragma once

#include "platform/LayoutData.h"

// Builds the nodes of `tree` (`count` templates) and hands them with `table`
// to the engine. NULL when memory runs out (nothing stays allocated).
WidgetNode* BuildInstance(const WidgetTemplate* tree, UINTN count, PropertyRecord* table);
// Frees what BuildInstance allocated for the instance.
void ReleaseInstance(WidgetNode* nodes, UINTN count);
// Shows (kVisible) or hides (kHidden) the node of `objectId` and has the
// engine redraw it; a missing object is skipped.
void SetObjectVisibility(WidgetNode* root, UINT32 objectId, UINT8 visibility);
WidgetNode* FindObject(WidgetNode* root, UINT32 objectId);
// Pointer placement: 1 parks it in the bottom-right corner of a 3840 x 2160
// area, 0 centres it on the screen.
void PositionPointer(UINTN corner);
