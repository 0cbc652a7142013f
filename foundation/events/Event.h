// Event services of the foundation (boot-service names) and the internal
// operations other subsystems use.
#pragma once

#include "uefi/SystemTable.h"

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, VOID* notifyContext,
                              EFI_EVENT* event);
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                const VOID* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event);
EFI_STATUS EFIAPI WaitForEvent(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event);

// The common creation path used by foundation code (no TPL check).
EFI_STATUS CreateEventCommon(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                             const VOID* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event);
// Queues the notify function of every member of the group.
void SignalGroup(const EFI_GUID& group);
