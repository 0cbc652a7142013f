// Service slots of the event, timer and task-priority subsystem.
#pragma once
#include "foundation/events/Event.h"
#include "foundation/events/TimerHook.h"
#include "foundation/events/Timers.h"
#include "foundation/events/Tpl.h"
// Maps each service name to the address of the function that implements it, so a table built from
// these macros takes its entries from the event, timer and task-priority code in one place.
#define SLOT_RaiseTPL (&RaiseTPL)
#define SLOT_RestoreTPL (&RestoreTPL)
#define SLOT_CreateEvent (&CreateEvent)
#define SLOT_SetTimer (&SetTimer)
#define SLOT_WaitForEvent (&WaitForEvent)
#define SLOT_SignalEvent (&SignalEvent)
#define SLOT_CloseEvent (&CloseEvent)
#define SLOT_CheckEvent (&CheckEvent)
#define SLOT_CreateEventEx (&CreateEventEx)
#define SLOT_Stall (&Stall)
#define SLOT_SetWatchdogTimer (&SetWatchdogTimer)
