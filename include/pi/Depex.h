// Dependency-expression opcodes (PI standard, volume 2). A DXE depex
// section body is a postfix program over a BOOLEAN stack ending with END.
#pragma once

#include "uefi/Base.h"

// BEFORE, AFTER and SOR are valid only as the first opcode; BEFORE/AFTER are
// followed by the anchor file's GUID, PUSH by a protocol GUID.
inline constexpr UINT8 EFI_DEP_BEFORE = 0x00;
inline constexpr UINT8 EFI_DEP_AFTER = 0x01;
inline constexpr UINT8 EFI_DEP_PUSH = 0x02;
inline constexpr UINT8 EFI_DEP_AND = 0x03;
inline constexpr UINT8 EFI_DEP_OR = 0x04;
inline constexpr UINT8 EFI_DEP_NOT = 0x05;
inline constexpr UINT8 EFI_DEP_TRUE = 0x06;
inline constexpr UINT8 EFI_DEP_FALSE = 0x07;
inline constexpr UINT8 EFI_DEP_END = 0x08;
inline constexpr UINT8 EFI_DEP_SOR = 0x09;

// Bytes of a GUID operand following PUSH, BEFORE or AFTER.
inline constexpr UINT32 kDepexGuidOperandSize = 16;
