// The tables of tracked architectural protocols and their notification.
#include "foundation/start/ArchProtocolTable.h"

#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/events/TimerHook.h"
#include "foundation/handles/Handles.h"
#include "foundation/start/Globals.h"
#include "support/Debug.h"
#include "support/GuidNames.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

// Row order matters to FirstMissingArchProtocol, which reports the earliest absent row. Rows with
// a null second field are tracked for presence only. The row with a null GUID stops every walk, so
// it must stay last.
ArchProtocolEntry ArchProtocolTable[kArchProtocolCount + 1] = {
    {&EFI_SECURITY_ARCH_PROTOCOL_GUID, &SecurityArch, nullptr, nullptr, 0},
    {&EFI_CPU_ARCH_PROTOCOL_GUID, &CpuArch, nullptr, nullptr, 0},
    {&EFI_METRONOME_ARCH_PROTOCOL_GUID, &MetronomeArch, nullptr, nullptr, 0},
    {&EFI_TIMER_ARCH_PROTOCOL_GUID, &TimerArch, nullptr, nullptr, 0},
    {&EFI_BDS_ARCH_PROTOCOL_GUID, &BdsArch, nullptr, nullptr, 0},
    {&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &WatchdogArch, nullptr, nullptr, 0},
    {&EFI_RUNTIME_ARCH_PROTOCOL_GUID, &RuntimeArch, nullptr, nullptr, 0},
    {&EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr, nullptr, nullptr, 0},
    {&EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, nullptr, nullptr, nullptr, 0},
    {&EFI_CAPSULE_ARCH_PROTOCOL_GUID, nullptr, nullptr, nullptr, 0},
    {&EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, nullptr, nullptr, nullptr, 0},
    {&EFI_RESET_ARCH_PROTOCOL_GUID, nullptr, nullptr, nullptr, 0},
    {&EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, nullptr, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

// Same layout and notification path as the required table, but AllArchProtocolsPresent does not
// look here, so a missing entry never holds it at false.
ArchProtocolEntry OptionalArchProtocolTable[kOptionalArchProtocolCount + 1] = {
    {&EFI_SECURITY2_ARCH_PROTOCOL_GUID, &Security2Arch, nullptr, nullptr, 0},
    {&EFI_SMM_BASE2_PROTOCOL_GUID, &SmmBase2, nullptr, nullptr, 0},
    {nullptr, nullptr, nullptr, nullptr, 0},
};

namespace {

// Compares GUID contents, not addresses. It dereferences the entry's GUID, so it must not be given
// the terminator row.
bool Is(const ArchProtocolEntry& entry, const EFI_GUID& guid) { return GuidEqual(*entry.Guid, guid); }

// The runtime driver takes over what the built-in protocol collected, in
// the same order; the built-in lists are left empty.
void MoveRuntimeList(ListEntry* from, ListEntry* to) {
  // `next` is read before the body runs because InsertTailList rewrites the links of the moved
  // node; following link->Forward afterwards would lead into the destination list. Entries A, B
  // end up behind whatever `to` already held, still as A, B.
  for (ListEntry *link = from->Forward, *next = link->Forward; link != from; link = next, next = link->Forward) {
    InsertTailList(to, link);
  }
  // The nodes were relinked without being taken off `from`, so its head still points at the first
  // moved one until it is reset here.
  InitializeList(from);
}

// By the time this runs, OnArchProtocol has already stored the new interface in RuntimeArch; what
// remains is the pointer page's checksum and the lists gathered so far.
void OnRuntimeArrival(EFI_RUNTIME_ARCH_PROTOCOL* runtime) {
  if (SystemTablePointerPage != nullptr) {
    // The checksum field lies inside the bytes being summed, so it has to be zero during the
    // calculation. The result goes through a local and is stored only afterwards.
    SystemTablePointerPage->Crc32 = 0;
    UINT32 crc = 0;
    if (BootServicesTable.CalculateCrc32 != nullptr) {
      (void)BootServicesTable.CalculateCrc32(SystemTablePointerPage, sizeof(EFI_SYSTEM_TABLE_POINTER), &crc);
    }
    SystemTablePointerPage->Crc32 = crc;
  }
  // Installing the built-in instance itself would move the lists onto
  // themselves and lose them.
  if (runtime == &DefaultRuntimeArch) return;
  MoveRuntimeList(&DefaultRuntimeArch.ImageHead, &runtime->ImageHead);
  MoveRuntimeList(&DefaultRuntimeArch.EventHead, &runtime->EventHead);
}

// Only forgets the events and keys: no event is closed here, and the pointer globals that the rows
// name keep their values.
void ResetTable(ArchProtocolEntry* table) {
  for (ArchProtocolEntry* entry = table; entry->Guid != nullptr; ++entry) {
    entry->Event = nullptr;
    entry->Registration = nullptr;
    entry->Present = 0;
  }
}

void DumpTable(const char* title, const ArchProtocolEntry* table) {
  for (const ArchProtocolEntry* entry = table; entry->Guid != nullptr; ++entry) {
    const char* name = GuidName(*entry->Guid);
    DebugPrint(DEBUG_INFO, "  %a %a: %a\n", title, name != nullptr ? name : "?", entry->Present ? "present" : "absent");
  }
}

}  // namespace

void RegisterArchNotifications(ArchProtocolEntry* table) {
  for (ArchProtocolEntry* entry = table; entry->Guid != nullptr; ++entry) {
    // The entry itself is the notification context, which is how one handler serves every
    // protocol; the tables must therefore stay in place while the events exist. Without an event
    // there is nothing to register, so a failed entry is skipped and the others go on.
    if (EFI_ERROR(CreateEventCommon(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnArchProtocol, entry, nullptr, &entry->Event))) {
      continue;
    }
    (void)RegisterProtocolNotify(const_cast<EFI_GUID*>(entry->Guid), entry->Event, &entry->Registration);
  }
}

// Runs for each signalled entry: find the instance, record it, do the hook-up that the timer or
// runtime protocol needs, then refresh the table checksums.
VOID EFIAPI OnArchProtocol(EFI_EVENT, VOID* context) {
  auto* entry = static_cast<ArchProtocolEntry*>(context);
  VOID* instance = nullptr;
  // The registration key limits the search to instances that are new to this registration. A
  // signal with none leaves the entry and the checksums as they were.
  if (EFI_ERROR(LocateProtocol(const_cast<EFI_GUID*>(entry->Guid), entry->Registration, &instance))) return;

  entry->Present = 1;
  // Interface holds the address of a typed pointer global, so the pointer's own bytes are copied
  // there, whatever its type. A later arrival for the same entry replaces the earlier pointer.
  if (entry->Interface != nullptr) CopyMemory(entry->Interface, &instance, sizeof(instance));

  if (Is(*entry, EFI_TIMER_ARCH_PROTOCOL_GUID)) {
    auto* timer = static_cast<EFI_TIMER_ARCH_PROTOCOL*>(instance);
    (void)timer->RegisterHandler(timer, &OnTimerTick);
  } else if (Is(*entry, EFI_RUNTIME_ARCH_PROTOCOL_GUID)) {
    OnRuntimeArrival(static_cast<EFI_RUNTIME_ARCH_PROTOCOL*>(instance));
  }
  // Done for every arrival, not just the two handled above, since a driver may have filled service
  // table slots before installing its protocol.
  UpdateServiceTableCrcs();
}

bool AllArchProtocolsPresent() { return FirstMissingArchProtocol() == nullptr; }

const ArchProtocolEntry* FirstMissingArchProtocol() {
  for (const ArchProtocolEntry* entry = ArchProtocolTable; entry->Guid != nullptr; ++entry) {
    if (!entry->Present) return entry;
  }
  return nullptr;
}

// HeaderSize decides how many bytes are summed, so it must cover the whole table, not just the
// header.
void UpdateTableCrc(EFI_TABLE_HEADER* header) {
  header->CRC32 = 0;
  UINT32 crc = 0;
  if (BootServicesTable.CalculateCrc32 != nullptr) {
    (void)BootServicesTable.CalculateCrc32(header, header->HeaderSize, &crc);
  }
  header->CRC32 = crc;
}

// RuntimeServicesCopy designates the template until the copy is made, so it needs no null test;
// SystemTableCopy does.
void UpdateServiceTableCrcs() {
  UpdateTableCrc(&RuntimeServicesCopy->Hdr);
  UpdateTableCrc(&BootServicesTable.Hdr);
  if (SystemTableCopy != nullptr) UpdateTableCrc(&SystemTableCopy->Hdr);
  UpdateTableCrc(&DxeServicesTable.Hdr);
}

// Belongs before RegisterArchNotifications, because a later reset would discard the events and
// keys stored there and mark arrived protocols absent.
void ResetArchProtocolTables() {
  ResetTable(ArchProtocolTable);
  ResetTable(OptionalArchProtocolTable);
}

void DumpArchProtocols() {
  DumpTable("required", ArchProtocolTable);
  DumpTable("optional", OptionalArchProtocolTable);
}
