// Tracking of the architectural protocols: which have arrived, where their
// interfaces are kept, the one-time hook-ups some of them need, and the
// CRC32 of the four service tables recomputed at every arrival.
#pragma once

#include "uefi/SystemTable.h"

struct ArchProtocolEntry {
  const EFI_GUID* Guid;  // NULL ends a table
  // Address of the foundation's pointer global that receives the interface
  // (a pointer to a pointer), or NULL when the foundation keeps none.
  VOID* Interface;
  EFI_EVENT Event;     // notification event created at registration
  VOID* Registration;  // key returned by RegisterProtocolNotify
  UINT8 Present;       // 1 once the protocol has been found
};

inline constexpr UINTN kArchProtocolCount = 13;
inline constexpr UINTN kOptionalArchProtocolCount = 2;

// The required protocols (13 and the terminator), and the two whose absence
// is never reported. Guarded by running at TPL_CALLBACK on one processor.
extern ArchProtocolEntry ArchProtocolTable[kArchProtocolCount + 1];
extern ArchProtocolEntry OptionalArchProtocolTable[kOptionalArchProtocolCount + 1];

// Creates a TPL_CALLBACK notification per entry and registers it for the
// entry's GUID; failures leave that entry's protocol unobserved.
void RegisterArchNotifications(ArchProtocolEntry* table);
VOID EFIAPI OnArchProtocol(EFI_EVENT event, VOID* context);
bool AllArchProtocolsPresent();
// The first required entry that has not arrived, or NULL.
const ArchProtocolEntry* FirstMissingArchProtocol();

// CRC32 of a service table through the CalculateCrc32 slot of the boot
// services table; stays 0 while that slot holds its placeholder.
void UpdateTableCrc(EFI_TABLE_HEADER* header);
// The four tables, in the order arrivals refresh them: runtime services
// copy, boot services, system table copy, DXE services.
void UpdateServiceTableCrcs();

// Start-up: every entry back to absent, with no event (each boot).
void ResetArchProtocolTables();
// Debugging: one line per entry with its name and whether it is present.
void DumpArchProtocols();
