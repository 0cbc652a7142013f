// The reset block: the last 4 KiB of the q35 flash. The processor starts in
// real mode at 0xFFFFFFF0 (the last 16 bytes); this code enters protected
// mode, identity-maps the first 4 GiB with 2 MiB pages, copies the pre-DXE
// image from flash to RAM, enters long mode and calls the image's entry
// point (Microsoft x64 calling convention, no arguments) on the early stack.
// Assembled for an ELF target and linked to a flat binary at
// QEMU_RESET_BLOCK_BASE (ResetVector.ld).
#include "platform/qemu/FlashLayout.h"

#define CR0_PE 0x00000001
#define CR0_MP 0x00000002
#define CR0_EM 0x00000004
#define CR0_TS 0x00000008
#define CR0_NE 0x00000020
#define CR0_NW 0x20000000
#define CR0_CD 0x40000000
#define CR0_PG 0x80000000
#define CR4_PAE 0x00000020
#define CR4_OSFXSR 0x00000200
#define CR4_OSXMMEXCPT 0x00000400
#define MSR_EFER 0xC0000080
#define EFER_LME 0x00000100
#define PTE_PRESENT_WRITABLE 0x003
#define PDE_LARGE_PAGE 0x083

// Offsets in the reset block seen from real mode: CS base 0xFFFF0000.
#define REAL_MODE_OFFSET(symbol) ((symbol) - ResetBlockStart + (QEMU_RESET_BLOCK_BASE & 0xFFFF))

  .section .text.reset, "ax"
  .globl ResetBlockStart
ResetBlockStart:

  .code16
Entry16:
  cli
  cld
  // Fast A20 gate on (bit 1), never the reset bit (bit 0).
  inb $0x92, %al
  orb $0x02, %al
  andb $0xFE, %al
  outb %al, $0x92
  lgdtl %cs:REAL_MODE_OFFSET(GdtDescriptor)
  movl %cr0, %eax
  andl $~(CR0_CD | CR0_NW), %eax
  orl $CR0_PE, %eax
  movl %eax, %cr0
  ljmpl $QEMU_CODE32_SELECTOR, $Entry32

  .code32
Entry32:
  movw $QEMU_DATA_SELECTOR, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %ss
  movw %ax, %fs
  movw %ax, %gs

  // Clear the page tables, the GDT page and the IDT page.
  movl $QEMU_PAGE_TABLE_BASE, %edi
  xorl %eax, %eax
  movl $((QEMU_EARLY_TABLES_END - QEMU_PAGE_TABLE_BASE) / 4), %ecx
  rep stosl

  // PML4[0] -> PDPT; PDPT[0..3] -> the four page directories.
  movl $(QEMU_PAGE_TABLE_BASE + 0x1000 + PTE_PRESENT_WRITABLE), QEMU_PAGE_TABLE_BASE
  movl $(QEMU_PAGE_TABLE_BASE + 0x1000), %edi
  movl $(QEMU_PAGE_TABLE_BASE + 0x2000 + PTE_PRESENT_WRITABLE), %eax
  movl $4, %ecx
1:
  movl %eax, (%edi)
  addl $0x1000, %eax
  addl $8, %edi
  loop 1b

  // 2048 entries of 2 MiB: 0 to 4 GiB, identity.
  movl $(QEMU_PAGE_TABLE_BASE + 0x2000), %edi
  movl $PDE_LARGE_PAGE, %eax
  xorl %edx, %edx
  movl $2048, %ecx
2:
  movl %eax, (%edi)
  movl %edx, 4(%edi)
  addl $0x200000, %eax
  adcl $0, %edx
  addl $8, %edi
  loop 2b

  // The GDT moves to RAM (the flash copy stays read-only); the IDT is an
  // empty 256-gate table the foundation fills.
  movl $Gdt, %esi
  movl $QEMU_GDT_RAM_BASE, %edi
  movl $((GdtEnd - Gdt) / 4), %ecx
  rep movsl
  movw $(GdtEnd - Gdt - 1), (QEMU_GDT_RAM_BASE + 0x100)
  movl $QEMU_GDT_RAM_BASE, (QEMU_GDT_RAM_BASE + 0x102)
  lgdtl (QEMU_GDT_RAM_BASE + 0x100)
  movw $0x0FFF, (QEMU_GDT_RAM_BASE + 0x110)
  movl $QEMU_IDT_RAM_BASE, (QEMU_GDT_RAM_BASE + 0x112)
  lidtl (QEMU_GDT_RAM_BASE + 0x110)

  // Copy the pre-DXE image (stored as it runs) to RAM: SizeOfImage bytes.
  movl $QEMU_PREDXE_FLASH_BASE, %esi
  movl 0x3C(%esi), %ebx              // e_lfanew
  movl 0x50(%esi, %ebx), %ecx        // SizeOfImage
  movl 0x28(%esi, %ebx), %ebp        // AddressOfEntryPoint
  addl $QEMU_PREDXE_RAM_BASE, %ebp
  movl $QEMU_PREDXE_RAM_BASE, %edi
  addl $3, %ecx
  shrl $2, %ecx
  rep movsl

  // Long mode: PAE and SSE state on, page tables, EFER.LME, then paging.
  movl %cr4, %eax
  orl $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
  movl %eax, %cr4
  movl $QEMU_PAGE_TABLE_BASE, %eax
  movl %eax, %cr3
  movl $MSR_EFER, %ecx
  rdmsr
  orl $EFER_LME, %eax
  wrmsr
  movl %cr0, %eax
  andl $~(CR0_EM | CR0_TS), %eax
  orl $(CR0_PG | CR0_MP | CR0_NE), %eax
  movl %eax, %cr0
  ljmpl $QEMU_CODE64_SELECTOR, $Entry64

  .code64
Entry64:
  movl $QEMU_STACK_TOP, %esp
  subq $32, %rsp                     // the callee's register home area
  movl %ebp, %eax
  callq *%rax
3:
  cli
  hlt
  jmp 3b

  .p2align 3
Gdt:
  .quad 0
  .quad 0x00CF9B000000FFFF           // 0x08: 32-bit code, flat, accessed
  .quad 0x00CF93000000FFFF           // 0x10: data, flat, accessed
  .quad 0x00AF9B000000FFFF           // 0x18: 64-bit code, accessed
GdtEnd:
GdtDescriptor:
  .word GdtEnd - Gdt - 1
  .long Gdt

  // The reset vector: the processor's first instruction.
  .org 0xFF0, 0xCC
  .code16
ResetVector:
  jmp Entry16
  .org 0x1000, 0xCC
