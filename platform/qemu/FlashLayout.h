// Where things are in the q35 flash image and in RAM before the foundation
// runs. Plain macros: the reset-vector assembly includes this file too.
//
// Flash (16 MiB, mapped just below 4 GiB by QEMU's -bios; the largest size
// that stays above the interrupt controllers' registers at 0xFEC00000 and
// 0xFEE00000, so a GRUB image with a kernel in its memdisk fits):
//   [FlashBase, PreDxeFlashBase)        the firmware volume (foundation, drivers)
//   [PreDxeFlashBase, ResetBlockBase)   the pre-DXE image, already laid out as
//                                       it runs (headers and sections at their RVAs)
//   [ResetBlockBase, 4 GiB)             the reset block: 16/32/64-bit start code,
//                                       the reset vector in its last 16 bytes
// RAM set up by the reset block:
//   [PageTableBase, +6 pages)           PML4, PDPT, 4 page directories (4 GiB, 2 MiB pages)
//   GdtRamBase, IdtRamBase              the GDT copy and an empty 256-gate IDT
//   [StackBase, StackTop)               the stack the pre-DXE phase and the foundation run on
//   PreDxeRamBase                       the pre-DXE image copied from flash
#pragma once

#define QEMU_FLASH_SIZE 0x01000000
#define QEMU_FLASH_BASE 0xFF000000
#define QEMU_FV_SIZE 0x00F80000
#define QEMU_PREDXE_FLASH_BASE 0xFFF80000
#define QEMU_PREDXE_FLASH_SIZE 0x0007F000
#define QEMU_RESET_BLOCK_BASE 0xFFFFF000
#define QEMU_RESET_BLOCK_SIZE 0x00001000

#define QEMU_PAGE_TABLE_BASE 0x00001000
#define QEMU_GDT_RAM_BASE 0x00007000
#define QEMU_IDT_RAM_BASE 0x00008000
#define QEMU_EARLY_TABLES_END 0x00009000
#define QEMU_STACK_BASE 0x00060000
#define QEMU_STACK_TOP 0x00090000
#define QEMU_PREDXE_RAM_BASE 0x00100000
// The hand-off list is built here, after the pre-DXE image.
#define QEMU_HOB_LIST_BASE 0x00200000
#define QEMU_HOB_LIST_CAPACITY 0x00010000
// Only the first 4 GiB are identity-mapped by the reset block.
#define QEMU_MAPPED_LIMIT 0x100000000

// Code and data selectors of the GDT the reset block loads.
#define QEMU_CODE32_SELECTOR 0x08
#define QEMU_DATA_SELECTOR 0x10
#define QEMU_CODE64_SELECTOR 0x18
