// Memory copy, fill and compare primitives. The CopyMem and SetMem boot
// services are built on CopyMemory and FillMemory8.
#pragma once

#include "uefi/Base.h"

// Copies `length` bytes; overlapping ranges give the result of a copy through
// a temporary buffer.
void* CopyMemory(void* destination, const void* source, UINTN length);
void* FillMemory8(void* buffer, UINTN length, UINT8 value);
// Count is in elements, not bytes.
void* FillMemory16(void* buffer, UINTN count, UINT16 value);
void* FillMemory32(void* buffer, UINTN count, UINT32 value);
void* FillMemory64(void* buffer, UINTN count, UINT64 value);
void* ZeroMemory(void* buffer, UINTN length);
// Returns 0 when equal, otherwise the difference of the first unequal bytes.
INTN CompareMemory(const void* left, const void* right, UINTN length);

// Boot-service forms.
VOID EFIAPI CopyMemService(VOID* destination, VOID* source, UINTN length);
VOID EFIAPI SetMemService(VOID* buffer, UINTN length, UINT8 value);
