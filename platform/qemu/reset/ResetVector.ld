/* The reset block as a flat binary at the top of the 4 GiB space. */
SECTIONS {
  . = 0xFFFFF000;
  .reset : { *(.text.reset) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame) }
}
