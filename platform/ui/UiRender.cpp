// Drawing a widget tree: each visible node paints, in tree order, its fill
// (with opacity), its engine image, its QR pixels and its text, then its
// visible children on top.
#include "platform/ui/Font.h"
#include "platform/ui/UiEngine.h"
#include "support/Library.h"
#include "uefi/protocol/HiiString.h"

namespace {

// Stride counts pixels, not bytes, and may exceed Width: rows are addressed by Stride but clipped
// at Width.
struct Canvas {
  UINT32* Frame;
  INT32 Width;
  INT32 Height;
  INT32 Stride;
};

// Signed, so a box may start left of or above the screen and PutPixel clips the part outside.
struct Box {
  INT32 X, Y, Width, Height;
};

// The top byte of these colours has no effect on screen: PutPixel drops it and takes opacity as a
// separate argument.
inline constexpr UINT32 kBlue = 0xff1f5cd3;
inline constexpr UINT32 kWhite = 0xffffffff;
inline constexpr UINT32 kPanelBorder = 0xffb4b4b4;
inline constexpr UINT32 kBarTrack = 0xffd9d9d9;
inline constexpr UINT32 kFocusFill = 0xffe3ecfb;
inline constexpr UINT32 kKeyCapFill = 0xffe6e6e6;
inline constexpr UINT32 kKeyCapBorder = 0xff9a9a9a;

// Image ids the engine draws itself.
inline constexpr UINT32 kImagePanel = 37;
inline constexpr UINT32 kImageButton = 38;
inline constexpr UINT32 kImageButtonFocus = 39;
inline constexpr UINT32 kImageBarFirst = 40;  // empty bar; 40 + k shows k x 5 %
inline constexpr UINT32 kImageBarLast = 60;

// Fails when there is no screen or no linear framebuffer (base 0); RenderSubtree then draws
// nothing.
bool CanvasOf(Canvas* canvas) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = EngineScreen();
  if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr || gop->Mode->FrameBufferBase == 0) {
    return false;
  }
  canvas->Frame = reinterpret_cast<UINT32*>(gop->Mode->FrameBufferBase);
  canvas->Width = static_cast<INT32>(gop->Mode->Info->HorizontalResolution);
  canvas->Height = static_cast<INT32>(gop->Mode->Info->VerticalResolution);
  canvas->Stride = static_cast<INT32>(gop->Mode->Info->PixelsPerScanLine);
  return true;
}

// Weighted mean of each 8-bit channel: source 255 over 0 at opacity 128 gives 128. Opacity must
// not exceed 255, or 255 - opacity wraps; PutPixel calls this only below 255.
UINT32 Blend(UINT32 dst, UINT32 src, UINT32 opacity) {
  UINT32 out = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    const UINT32 s = (src >> shift) & 0xff;
    const UINT32 d = (dst >> shift) & 0xff;
    out |= ((s * opacity + d * (255 - opacity)) / 255) << shift;
  }
  return out;
}

void PutPixel(const Canvas& c, INT32 x, INT32 y, UINT32 argb, UINT32 opacity = 0xff) {
  // The one place where drawing is clipped. The other helpers pass coordinates unchecked, so this
  // test must stay ahead of the framebuffer access.
  if (x < 0 || y < 0 || x >= c.Width || y >= c.Height) return;
  UINT32& p = c.Frame[y * c.Stride + x];
  p = opacity >= 0xff ? (argb & 0x00ffffff) : Blend(p, argb, opacity);
}

// The right and bottom edges are exclusive, and a zero or negative size paints nothing.
void FillBox(const Canvas& c, const Box& b, UINT32 argb, UINT32 opacity = 0xff) {
  for (INT32 y = b.Y; y < b.Y + b.Height; ++y) {
    for (INT32 x = b.X; x < b.X + b.Width; ++x) PutPixel(c, x, y, argb, opacity);
  }
}

// The four strips lie inside the box, so the frame covers the edge of a fill drawn before it.
void FrameBox(const Canvas& c, const Box& b, UINT32 argb, INT32 thickness) {
  FillBox(c, {b.X, b.Y, b.Width, thickness}, argb);
  FillBox(c, {b.X, b.Y + b.Height - thickness, b.Width, thickness}, argb);
  FillBox(c, {b.X, b.Y, thickness, b.Height}, argb);
  FillBox(c, {b.X + b.Width - thickness, b.Y, thickness, b.Height}, argb);
}

void DrawEngineImage(const Canvas& c, UINT32 id, const Box& b) {
  ++Engine.Counters.ImagesDrawn;
  if (id == kImagePanel) {
    FillBox(c, b, kWhite);
    FrameBox(c, b, kPanelBorder, 1);
    return;
  }
  if (id == kImageButton || id == kImageButtonFocus) {
    FillBox(c, b, id == kImageButton ? kWhite : kFocusFill);
    FrameBox(c, b, kBlue, 2);
    return;
  }
  if (id >= kImageBarFirst && id <= kImageBarLast) {
    const INT32 steps = static_cast<INT32>(id - kImageBarFirst);
    FillBox(c, b, kBarTrack);
    // Multiplying before dividing keeps the precision: id 47 is 7 steps, so a bar 200 wide is
    // filled for 200 * 7 / 20 = 70 pixels, or 35 %.
    FillBox(c, {b.X, b.Y, b.Width * steps / 20, b.Height}, kBlue);
    return;
  }
  // Key caps and the other help-page images.
  FillBox(c, b, kKeyCapFill);
  FrameBox(c, b, kKeyCapBorder, 1);
}

UINT32 IntegerOr(const PropertyRecord* table, UINT32 object, UINT32 property, UINT32 fallback) {
  const PropertyRecord* r = FindProperty(table, object, property);
  return r != nullptr ? r->Value.Integer : fallback;
}

// Text of a text or text-button node in the engine's language (English when
// that language lacks the string).
UINTN ReadText(const WidgetNode* node, CHAR16* text, UINTN capacity) {
  if (node->Data == nullptr || node->Data->KindData == nullptr) return 0;
  if (node->Data->KindCode != kKindCodeText && node->Data->KindCode != kKindCodeTextButton) return 0;
  const auto* kind = static_cast<const TextKindData*>(node->Data->KindData);  // buttons share the first fields
  EFI_GUID guid = EFI_HII_STRING_PROTOCOL_GUID;
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, &interface))) return 0;
  auto* hii = static_cast<EFI_HII_STRING_PROTOCOL*>(interface);
  const CHAR8* languages[] = {Engine.Language, "en-US"};
  for (const CHAR8* language : languages) {
    // Set again for each language, because GetString overwrites the size, for example with the
    // needed size when the buffer is too small.
    UINTN size = capacity * sizeof(CHAR16);
    if (!EFI_ERROR(hii->GetString(hii, language, kind->HiiHandle, kind->StringId, text, &size, nullptr))) {
      UINTN n = 0;
      while (n < capacity && text[n] != 0) ++n;
      return n;
    }
  }
  // Reached only when both languages fail, which includes a string too long for the buffer. Nodes
  // without text and a missing string protocol return earlier, uncounted.
  ++Engine.Counters.MissingTexts;
  return 0;
}

// Scales the width by height / 16: an 8-pixel glyph is 12 wide at height 24. A missing glyph
// counts as 8 wide. DrawText measures and advances with this same value, so alignment matches what
// is drawn.
INT32 GlyphWidth(CHAR16 ch, INT32 height) {
  const FontGlyph* g = FindGlyph(ch);
  return static_cast<INT32>(g != nullptr ? g->Width : 8) * height / static_cast<INT32>(kFontHeight);
}

void DrawGlyph(const Canvas& c, CHAR16 ch, INT32 x, INT32 y, INT32 height, UINT32 colour) {
  const FontGlyph* g = FindGlyph(ch);
  const INT32 width = GlyphWidth(ch, height);
  if (g == nullptr) {
    // No glyph: an outlined box, so a missing character is visible.
    ++Engine.Counters.MissingGlyphs;
    FrameBox(c, {x + 1, y + 2, width - 2, height - 4}, colour, 1);
    return;
  }
  for (INT32 ty = 0; ty < height; ++ty) {
    // Nearest-row scaling: at height 32, target rows 4 and 5 both take source row 2.
    const UINT16 row = g->Rows[ty * static_cast<INT32>(kFontHeight) / height];
    for (INT32 tx = 0; tx < width; ++tx) {
      // Columns use the same ratio as rows. As tx stays below the scaled width, sx stays below
      // g->Width and the shift in the next line cannot go negative.
      const INT32 sx = tx * static_cast<INT32>(kFontHeight) / height;
      if ((row >> (g->Width - 1 - sx)) & 1) PutPixel(c, x + tx, y + ty, colour);
    }
  }
}

// Draws a single line without wrapping. Alignment 1 centres, 2 aligns right and other values align
// left; text as wide as the box or wider starts at its left edge and runs past the right one.
void DrawText(const Canvas& c, const CHAR16* text, UINTN length, const Box& b, UINT32 colour, UINT32 size,
              UINT32 alignment) {
  // Unifont is 16 pixels high; larger sizes scale it up, smaller ones keep it.
  const INT32 height = size > kFontHeight ? static_cast<INT32>(size) : static_cast<INT32>(kFontHeight);
  INT32 width = 0;
  for (UINTN i = 0; i < length; ++i) width += GlyphWidth(text[i], height);
  INT32 x = b.X;
  // Text 40 wide in a box of 100 starts 30 pixels in.
  if (alignment == 1 && width < b.Width) x += (b.Width - width) / 2;
  if (alignment == 2 && width < b.Width) x += b.Width - width;
  const INT32 y = b.Height > height ? b.Y + (b.Height - height) / 2 : b.Y;
  for (UINTN i = 0; i < length; ++i) {
    DrawGlyph(c, text[i], x, y, height, colour);
    x += GlyphWidth(text[i], height);
  }
  ++Engine.Counters.TextsDrawn;
}

void DrawQr(const Canvas& c, const PropertyRecord* table, UINT32 object, const Box& b) {
  const PropertyRecord* pixels = FindProperty(table, object, kPropQrPixels);
  if (pixels == nullptr || pixels->Value.Pointer == 0) return;
  const UINT32 width = IntegerOr(table, object, kPropQrWidth, 0);
  const UINT32 height = IntegerOr(table, object, kPropQrHeight, 0);
  const UINT32 bytes = IntegerOr(table, object, kPropQrBytes, 0);
  // Widened to 64 bits first: 65536 x 65536 would wrap to 0 in 32 bits and pass the test.
  if (static_cast<UINT64>(width) * height * 4 > bytes) return;  // inconsistent size: draw nothing
  const auto* source = reinterpret_cast<const UINT32*>(pixels->Value.Pointer);
  for (UINT32 y = 0; y < height; ++y) {
    for (UINT32 x = 0; x < width; ++x) {
      // The source rows follow each other without padding, and the box gives only the top left
      // corner: pixels are neither scaled nor cut to its size.
      PutPixel(c, b.X + static_cast<INT32>(x), b.Y + static_cast<INT32>(y), source[y * width + x]);
    }
  }
}

// The button that has the focus: the first visible text button with a
// handler, depth first.
const WidgetNode* FocusedButton(const WidgetNode* node) {
  for (; node != nullptr; node = node->NextSibling) {
    // Skips the whole subtree, so a button inside a hidden parent cannot get the focus.
    if (!NodeVisible(node)) continue;
    if (node->Kind == kKindTextButton && node->HasHandler) return node;
    if (const WidgetNode* inner = FocusedButton(node->FirstChild)) return inner;
  }
  return nullptr;
}

// Positions come straight from the table with no parent offset added, so they are screen
// coordinates. Visibility is tested for children only; the node passed in is drawn regardless.
void RenderNode(const Canvas& c, const UiTree& tree, const WidgetNode* node, const WidgetNode* focus) {
  const PropertyRecord* t = tree.Table;
  const UINT32 id = node->ObjectId;
  const Box b = {static_cast<INT32>(IntegerOr(t, id, kPropX, 0)), static_cast<INT32>(IntegerOr(t, id, kPropY, 0)),
                 static_cast<INT32>(IntegerOr(t, id, kPropWidth, 0)), static_cast<INT32>(IntegerOr(t, id, kPropHeight, 0))};
  if (const PropertyRecord* fill = FindProperty(t, id, kPropFillColour)) {
    FillBox(c, b, fill->Value.Integer, IntegerOr(t, id, kPropFillOpacity, 0xff));
  }
  const PropertyRecord* image = FindProperty(t, id, kPropImage);
  // A focused node without a focus image keeps its normal one.
  if (node == focus) {
    if (const PropertyRecord* focusImage = FindProperty(t, id, kPropFocusImage)) image = focusImage;
  }
  if (image != nullptr) DrawEngineImage(c, image->Value.Image.ImageId, b);
  DrawQr(c, t, id, b);
  if (node->Kind == kKindText || node->Kind == kKindTextButton) {
    CHAR16 text[256];
    const UINTN length = ReadText(node, text, sizeof(text) / sizeof(text[0]));
    if (length > 0) {
      DrawText(c, text, length, b, IntegerOr(t, id, kPropTextColour, 0xff000000), IntegerOr(t, id, kPropFontSize, 16),
               IntegerOr(t, id, kPropAlignment, 0));
    }
  }
  for (const WidgetNode* child = node->FirstChild; child != nullptr; child = child->NextSibling) {
    if (NodeVisible(child)) RenderNode(c, tree, child, focus);
  }
}

}  // namespace

// Looked up anew on each call, so no stale pointer is kept; the null test covers calls before the
// library globals are set.
EFI_GRAPHICS_OUTPUT_PROTOCOL* EngineScreen() {
  EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  VOID* interface = nullptr;
  if (LibBootServices == nullptr || EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
}

void RenderSubtree(const UiTree& tree, const WidgetNode* node) {
  Canvas canvas;
  if (!CanvasOf(&canvas)) return;
  // The focus is searched from the tree's root, not from node, so redrawing one part highlights
  // the same button as a full draw.
  RenderNode(canvas, tree, node, FocusedButton(tree.Nodes));
}

// Gives the key loop the same search the drawing uses, so Enter and space press the button shown
// as focused.
const WidgetNode* UiFocusedButton(const WidgetNode* root) { return FocusedButton(root); }
