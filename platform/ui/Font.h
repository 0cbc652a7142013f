// The UI engine's bitmap font: GNU Unifont glyphs (16 pixels high, 8 or 16
// wide) for the characters the screens use, generated at build time by
// MakeFont.py into a table sorted by code point.
#pragma once

#include "uefi/Base.h"

struct FontGlyph {
  UINT16 CodePoint;
  UINT16 Width;     // 8 or 16 pixels
  UINT16 Rows[16];  // top row first; bit (Width - 1) is the leftmost pixel
};

extern const FontGlyph kFontGlyphs[];
extern const UINTN kFontGlyphCount;

inline constexpr UINT32 kFontHeight = 16;

// The glyph of `codePoint`, or nullptr when the font has none.
const FontGlyph* FindGlyph(CHAR16 codePoint);
