/*
 * Looks a character up by halving the range [low, high) of the sorted glyph table until it matches
 * or empties.
 */
#include "platform/ui/Font.h"

const FontGlyph* FindGlyph(CHAR16 codePoint) {
  UINTN low = 0;
  UINTN high = kFontGlyphCount;
  while (low < high) {
    const UINTN middle = low + (high - low) / 2;
    if (kFontGlyphs[middle].CodePoint == codePoint) return &kFontGlyphs[middle];
    if (kFontGlyphs[middle].CodePoint < codePoint) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}
