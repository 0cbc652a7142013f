// Debugging and tests: the driver's live screen instances, and a check that
// each is a well-formed tree of its templates (NULL when it holds, else what
// is wrong).
#pragma once

#include "uefi/Base.h"

typedef void (*NoticeDumpSink)(const CHAR8* line, VOID* context);
void DumpNoticeInstances(NoticeDumpSink sink, VOID* context);
const CHAR8* CheckNoticeInvariants();
