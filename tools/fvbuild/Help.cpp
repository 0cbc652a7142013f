/*
 * Supplies the reference text for the two input languages, the manifest and the token description,
 * as one constant string. main prints it to stdout after the usage summary when help is asked for,
 * and parser messages about an unknown setting point the reader to it. Nothing is derived from the
 * text: its keywords, defaults and limits agree with the parsers only because they are kept in
 * step by hand. A statement added to VolumeSetting, FileSetting or Section in Manifest.cpp
 * therefore needs a matching line here.
 */
#include "Manifest.h"

namespace fvbuild {

// The result points to a string literal, so it stays valid for the whole run and the caller must
// not free it. It holds the format text alone; main calls Usage first to print the command summary
// above it.
const char* ManifestFormatHelp() {
  // In a raw string, quotes, backslashes and line breaks stand for themselves, so the layout below
  // is printed exactly as typed. The literal ends at the first closing parenthesis directly
  // followed by a double quote, so that pair must not appear in the text. The text begins right
  // after the opening parenthesis to avoid a blank first line, and its last line break ends the
  // output, since fputs adds none. Per cent signs would need no doubling because the text is not
  // used as a printf format.
  return R"(Manifest format (one statement per line, '#' starts a comment, "..." quotes text):

  guid NAME GUID               name a GUID for use anywhere a GUID is expected
                               (PI/UEFI names such as EFI_CPU_ARCH_PROTOCOL_GUID
                               and 'apriori' are known already)

  Volume settings, before the first file:
  file-system ffs2|ffs3        default ffs2; ffs3 allows files and sections of 16 MiB or more
  name GUID                    adds an extended header with this FvName
  used-size                    adds a used-size entry to the extended header
  erase-polarity 0|1           default 1 (free space reads 0xFF)
  alignment BYTES              volume alignment; default: largest file alignment, at least 8
  weak-alignment               sets EFI_FVB2_WEAK_ALIGNMENT
  attributes NAME|NUMBER...    capability/status bits, default read-disabled-cap
                               read-enabled-cap read-status sticky-write memory-mapped
  block-size BYTES             default 4K; with `size BYTES` (default: smallest fit)
  block COUNT LENGTH           explicit block map run (repeatable; replaces block-size/size)

  file TYPE GUID               starts a file; TYPE is raw, freeform, driver, dxe-core,
                               application, fv-image, combined-peim-driver,
                               combined-mm-dxe, peim, pad, ... or a number
    alignment BYTES            data alignment (rounded up to what a file header can express;
                               pad files are inserted to honour it)
    checksum                   real data checksum (otherwise the fixed value 0xAA)
    fixed                      FFS_ATTRIB_FIXED
    large                      force the large-file header (FFS3)
    state NAME                 valid (default), header-only, under-construction,
                               marked-for-update, deleted, header-invalid
    data SOURCE                raw files only: bytes of the file (repeatable)
    section pe32 SOURCE        PE32 image (must start with MZ)
    section te SOURCE          TE image (must start with VZ)
    section te from-pe SOURCE  TE image converted from a PE32/PE32+ image
    section raw SOURCE
    section depex EXPRESSION   e.g. EFI_CPU_ARCH_PROTOCOL_GUID AND (a OR NOT b),
                               TRUE, BEFORE GUID, AFTER GUID, SOR expr; PUSH and a
                               final END may be written but are not needed
    section ui "TEXT"          user-interface name
    section version BUILD ["TEXT"]
    section freeform GUID [SOURCE]    freeform subtype GUID section
    section custom TYPE [SOURCE]      any leaf section type, bytes as given
    section fv-image SOURCE           prebuilt volume image, or
    section fv-image                  a nested volume: settings and files, then `end`
    section compress none|standard    encapsulation: sections, then `end`
    section lzma                      LZMA GUID-defined encapsulation, then `end`
    section guid GUID [processing-required] [auth-status-valid]   then sections, `end`

  SOURCE is one of: file PATH (relative to the manifest) | text "..." |
  hex 00112233... | fill BYTE COUNT | guids GUID... | tokens PATH (the stored
  token database of a description) | token-names PATH (its name table after
  the sub-type GUID, for `section freeform TOKEN_NAME_TABLE_SUBTYPE_GUID`)
  Numbers: 123, 0x7B, with K, M or G for KiB, MiB, GiB.

Token description (fvbuild tokens, and the tokens/token-names sources):
  selector NUMBER                                   the u64 at database offset 24
  token N SPACE NAME u8|u16|u32|u64 VALUE [zero] [unnamed]
  token N SPACE NAME buffer MAX [hex DIGITS | text "..."] [zero] [unnamed]
  token N SPACE NAME string MAX "TEXT" [unnamed]   (ASCII, zero-terminated)
  token N SPACE NAME hii|vpd|hii-string [MAX]       value stored elsewhere
  name N SPACE NAME                                 a name-table entry alone
  Tokens are numbered 1..count; `zero` puts the value in the zero-initialised
  part, `unnamed` leaves the token out of the name table.
)";
}

}  // namespace fvbuild
