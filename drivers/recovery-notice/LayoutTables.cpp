// Where the Part of the screens gives positions (download screen, dialog)
// they are used as given; the help-page groups are given only by object ids
// and counts, so they are laid out here as rows inside a region of the
// screen per group, scaled from the 1366 x 768 class to each class's screen.
#include "drivers/recovery-notice/LayoutTables.h"

namespace {

// Writes records, or only counts them when Out is null (to size a table).
struct Writer {
  PropertyRecord* Out;
  // Index of the next record while writing, and the total once the last one is done.
  UINTN Count;

  // Count advances in both modes, so sizing and writing run through the same sequence. In counting
  // mode the result is null and the callers skip storing a value.
  constexpr PropertyRecord* Next(UINT32 object, UINT32 property) {
    PropertyRecord* r = Out != nullptr ? &Out[Count] : nullptr;
    ++Count;
    if (r != nullptr) {
      r->ObjectId = object;
      r->PropertyId = property;
      r->Value.Integer = 0;
    }
    return r;
  }
  constexpr void Integer(UINT32 object, UINT32 property, UINT32 value) {
    if (PropertyRecord* r = Next(object, property)) r->Value.Integer = value;
  }
  constexpr void Image(UINT32 object, UINT32 property, UINT32 id) {
    // Source kind and handle stay 0 here because the image handle is known only at load, when
    // AttachImageHandle fills them in.
    if (PropertyRecord* r = Next(object, property)) r->Value.Image = {id, 0, 0, 0};
  }
  constexpr void Font(UINT32 object) {
    if (PropertyRecord* r = Next(object, kPropFont)) r->Value.Guid = kLayoutFontGuid;
  }
  constexpr void Box(UINT32 object, INT32 x, INT32 y, INT32 width, INT32 height) {
    // A negative coordinate keeps its two's complement bits through the cast.
    Integer(object, kPropX, static_cast<UINT32>(x));
    Integer(object, kPropY, static_cast<UINT32>(y));
    Integer(object, kPropWidth, static_cast<UINT32>(width));
    Integer(object, kPropHeight, static_cast<UINT32>(height));
  }
  constexpr void Text(UINT32 object, UINT32 colour, UINT32 size, UINT32 alignment) {
    Integer(object, kPropTextColour, colour);
    Font(object);
    Integer(object, kPropFontSize, size);
    Integer(object, kPropAlignment, alignment);
  }
  // An object id with property 0 closes one object, while EndTable's pair of zeros closes the
  // table. Loops over a table must test both ids, or they would stop after the first object.
  constexpr void EndObject(UINT32 object) { Next(object, 0); }
  constexpr void EndTable() { Next(0, 0); }
};

// Root and backdrop take the full screen; everything else is shifted.
constexpr void ScreenFrame(Writer& w, UINTN c) {
  // The class is not checked here; it must be below kLayoutClasses.
  const ClassScreen& s = kClassScreens[c];
  w.Box(kObjRoot, 0, 0, static_cast<INT32>(s.Width), static_cast<INT32>(s.Height));
  w.EndObject(kObjRoot);
  w.Box(kObjBackdrop, 0, 0, static_cast<INT32>(s.Width), static_cast<INT32>(s.Height));
  w.Integer(kObjBackdrop, kPropFillColour, 0xff000000);
  w.Integer(kObjBackdrop, kPropFillOpacity, 0x80);
  w.EndObject(kObjBackdrop);
  // From here on the sizes are the same in every class and only the position moves, by the class's
  // shift.
  w.Box(kObjPanel, kPanelX + s.ShiftX, kPanelY + s.ShiftY, kPanelWidth, kPanelHeight);
  w.Image(kObjPanel, kPropImage, 37);
  w.EndObject(kObjPanel);
  w.Box(kObjTitle, kTitleX + s.ShiftX, kTitleY + s.ShiftY, kTextWidth, kTitleHeight);
  w.Text(kObjTitle, kTextBlue, 20, 1);
  w.EndObject(kObjTitle);
}

constexpr void DownloadObjects(Writer& w, UINTN c) {
  const ClassScreen& s = kClassScreens[c];
  ScreenFrame(w, c);
  w.Box(kObjSecondLine, kTitleX + s.ShiftX, kSecondLineY + s.ShiftY, kTextWidth, kLineHeight);
  w.Text(kObjSecondLine, kTextBlack, 15, 1);
  w.EndObject(kObjSecondLine);
  w.Box(kObjPercent, kPercentX + s.ShiftX, kPercentY + s.ShiftY, kPercentWidth, kPercentHeight);
  w.Text(kObjPercent, kTextBlue, 15, 2);
  w.Integer(kObjPercent, kPropFillColour, 0xffffffff);
  w.EndObject(kObjPercent);
  // The 21 bar objects lie on top of each other, one per fill step: k = 0 uses image 40 and k = 20
  // uses image 60.
  for (UINT32 k = 0; k <= 20; ++k) {
    const UINT32 object = kObjBarEmpty + k;
    w.Box(object, kBarX + s.ShiftX, kBarY + s.ShiftY, kBarWidth, kBarHeight);
    w.Image(object, kPropImage, 40 + k);
    w.EndObject(object);
  }
  w.EndTable();
}

constexpr void DialogObjects(Writer& w, UINTN c) {
  const ClassScreen& s = kClassScreens[c];
  ScreenFrame(w, c);
  const UINT32 messages[] = {kObjConfirm, kObjNetworkError};
  // Both messages get the same box, so they are meant to be shown one at a time.
  for (UINT32 object : messages) {
    w.Box(object, kTitleX + s.ShiftX, kSecondLineY + s.ShiftY, kTextWidth, kLineHeight);
    w.Text(object, kTextBlack, 15, 1);
    w.EndObject(object);
  }
  w.Box(kObjOkButton, kButtonX + s.ShiftX, kButtonY + s.ShiftY, kButtonWidth, kButtonHeight);
  w.Image(kObjOkButton, kPropImage, 38);
  w.Image(kObjOkButton, kPropFocusImage, 39);
  w.Text(kObjOkButton, kTextBlue, 15, 1);
  w.EndObject(kObjOkButton);
  w.EndTable();
}

// A help-page group: its first object is the group's region; the others
// are rows of 30 pixels inside it, in two columns when they do not fit one.
struct HelpGroupSpec {
  UINT32 FirstObject;
  // Counts the region object too: 42 means one region and 41 objects inside it.
  UINT32 Objects;
  INT32 X, Y, Width, Height;  // region at 1366 x 768
};

// GroupObjects indexes this array with group - GroupHelpMain, so the entries must keep the order
// of the LayoutGroup values. Groups that repeat a first object, such as 0x1000, are still separate
// tables.
inline constexpr HelpGroupSpec kHelpGroups[] = {
    {0x7800, 42, 0, 0, 1366, 768},    {0x782a, 27, 700, 80, 626, 300}, {0x1000, 12, 700, 400, 300, 300},
    {0x2000, 19, 40, 80, 620, 640},   {0xb881, 7, 1010, 400, 316, 150}, {0x5000, 13, 40, 80, 620, 640},
    {0x4001, 6, 700, 560, 626, 160},  {0xb873, 15, 1010, 400, 316, 320}, {0x6000, 9, 700, 80, 626, 300},
    {0x1000, 8, 700, 400, 300, 300},  {0x1000, 6, 700, 400, 300, 300},  {0x6000, 36, 40, 80, 1286, 640},
};

// Key caps of the main table's image-only buttons.
constexpr UINT32 MainButtonImage(UINT32 object) {
  // 0 stands for no image, and HelpObjects then writes no image record. 0x780c, for one, falls
  // through to it.
  switch (object) {
    case 0x7808: return 16;
    case 0x7809: return 17;
    case 0x780a: return 14;
    case 0x780b: return 15;
    case 0x780d: return 18;
    case 0x780e: return 19;
    default: return 0;
  }
}

// Multiplies in 64 bits before dividing, so only the final fraction is lost: 700 scaled from 1366
// to 1920 is 1344000 / 1366, which gives 983.
constexpr INT32 Scale(INT32 v, UINT32 to, UINT32 from) { return static_cast<INT32>(v * static_cast<INT64>(to) / from); }

constexpr void QrObjects(Writer& w, INT32 x, INT32 y) {
  // The index must agree with the one PlaceQrImage adds to kObjQrFirst, as that is how a language
  // finds its records.
  for (UINT32 index = 0; index < 11; ++index) {
    const UINT32 object = kObjQrFirst + index;
    // All languages share the place; the front end shows its language's one.
    w.Box(object, x, y, 150, 150);
    w.Integer(object, kPropQrPixels, 0);  // 0x200 to 0x203 filled at load, in this order
    w.Integer(object, kPropQrBytes, 0);
    w.Integer(object, kPropQrWidth, 0);
    w.Integer(object, kPropQrHeight, 0);
    w.EndObject(object);
  }
}

constexpr void HelpObjects(Writer& w, UINTN c, const HelpGroupSpec& g) {
  const ClassScreen& s = kClassScreens[c];
  const INT32 x = Scale(g.X, s.Width, 1366);
  const INT32 y = Scale(g.Y, s.Height, 768);
  const INT32 width = Scale(g.Width, s.Width, 1366);
  const INT32 height = Scale(g.Height, s.Height, 768);
  w.Box(g.FirstObject, x, y, width, height);
  if (g.FirstObject == 0x7800) w.Integer(g.FirstObject, kPropFillColour, 0xfff4f6fa);
  w.EndObject(g.FirstObject);
  // The region has used one object. In the QR group 11 more go to the codes, which leaves 15 - 1 -
  // 11 = 3 captions.
  UINT32 plain = g.Objects - 1;
  if (g.FirstObject == 0xb873) {
    QrObjects(w, x + 10, y + 40);
    plain -= 11;
  }
  // Fixed in pixels, unlike the region, so a taller screen gets more rows and not higher ones.
  const INT32 rowHeight = 30;
  // At least one row, since the row count is a divisor below and a region under 30 pixels high
  // would make it 0.
  const INT32 rows = height / rowHeight > 0 ? height / rowHeight : 1;
  const INT32 columns = static_cast<INT32>(plain) > rows ? 2 : 1;
  for (UINT32 i = 0; i < plain; ++i) {
    const UINT32 object = g.FirstObject + 1 + i;
    // Objects fill a column downwards before the next one starts. The main group at 1366 x 768 has
    // 768 / 30 = 25 rows for 41 objects, hence two columns of 683 pixels; i = 30 lands in row 5 of
    // column 1, with its box at x 691, y 154.
    const INT32 row = static_cast<INT32>(i) % rows;
    const INT32 column = static_cast<INT32>(i) / rows;
    const INT32 columnWidth = width / columns;
    // The code's box runs from y + 40 to y + 190, so captions starting at y + 200 clear it.
    const INT32 top = g.FirstObject == 0xb873 ? y + 200 : y;  // captions below the QR code
    // Leaves 8 pixels free on each side, 4 above and 2 below, so a 30-pixel row holds a box 24
    // high.
    w.Box(object, x + column * columnWidth + 8, top + row * rowHeight + 4, columnWidth - 16, rowHeight - 6);
    w.Text(object, kTextBlack, 14, 0);
    if (g.FirstObject == 0x7800 && MainButtonImage(object) != 0) w.Image(object, kPropImage, MainButtonImage(object));
    w.EndObject(object);
  }
  w.EndTable();
}

constexpr void GroupObjects(Writer& w, UINTN group, UINTN c) {
  // These two groups have no entry in kHelpGroups, so they must be handled before the subtraction
  // below.
  if (group == GroupDownload) return DownloadObjects(w, c);
  if (group == GroupDialog) return DialogObjects(w, c);
  HelpObjects(w, c, kHelpGroups[group - GroupHelpMain]);
}

// Runs the same code as the real build with a null Out, using class 0 to stand for all classes.
// The download screen comes to 173 records.
constexpr UINTN RecordCount(UINTN group) {
  Writer w{nullptr, 0};
  GroupObjects(w, group, 0);
  return w.Count;
}

// Every class of a group has the same records; only the values differ.
template <UINTN Group>
struct GroupTables {
  // Fixed at compile time, so adding a record to a group's function resizes its table without
  // further edits.
  static constexpr UINTN kRecords = RecordCount(Group);
  PropertyRecord Records[kLayoutClasses][kRecords];
};

template <UINTN Group>
constexpr GroupTables<Group> BuildGroup() {
  GroupTables<Group> tables{};
  for (UINTN c = 0; c < kLayoutClasses; ++c) {
    // A fresh writer per class restarts Count at 0 and so fills that class's row from its
    // beginning.
    Writer w{tables.Records[c], 0};
    GroupObjects(w, Group, c);
  }
  return tables;
}

// constinit has the tables computed at compile time yet leaves them writable, which the driver
// needs to patch in image handles and QR pixels at load. Making them const would break that.
constinit GroupTables<GroupDownload> DownloadTables = BuildGroup<GroupDownload>();
constinit GroupTables<GroupDialog> DialogTables = BuildGroup<GroupDialog>();
constinit GroupTables<GroupHelpMain> HelpMainTables = BuildGroup<GroupHelpMain>();
constinit GroupTables<GroupHelp782a> Help782aTables = BuildGroup<GroupHelp782a>();
constinit GroupTables<GroupHelp1000a> Help1000aTables = BuildGroup<GroupHelp1000a>();
constinit GroupTables<GroupHelp2000> Help2000Tables = BuildGroup<GroupHelp2000>();
constinit GroupTables<GroupHelpB881> HelpB881Tables = BuildGroup<GroupHelpB881>();
constinit GroupTables<GroupHelp5000> Help5000Tables = BuildGroup<GroupHelp5000>();
constinit GroupTables<GroupHelp4001> Help4001Tables = BuildGroup<GroupHelp4001>();
constinit GroupTables<GroupHelpQr> HelpQrTables = BuildGroup<GroupHelpQr>();
constinit GroupTables<GroupHelp6000a> Help6000aTables = BuildGroup<GroupHelp6000a>();
constinit GroupTables<GroupHelp1000b> Help1000bTables = BuildGroup<GroupHelp1000b>();
constinit GroupTables<GroupHelp1000c> Help1000cTables = BuildGroup<GroupHelp1000c>();
constinit GroupTables<GroupHelp6000b> Help6000bTables = BuildGroup<GroupHelp6000b>();

// 27 objects of the download screen, 7 of the dialog: one end record each
// plus the table's end.
static_assert(RecordCount(GroupDownload) == 4 * 27 + 1 /*backdrop fill*/ + 1 /*opacity*/ + 1 /*panel image*/ +
                                               3 * 4 /*texts*/ + 1 /*percent fill*/ + 21 /*bar images*/ + 27 + 1);

}  // namespace

// Returns the first record of the class's row in the shared, writable table, so changes made
// through the pointer last and are seen by later callers. A class or group out of range gives
// NULL.
PropertyRecord* LayoutTable(LayoutGroup group, UINTN c) {
  if (c >= kLayoutClasses) return nullptr;
  switch (group) {
    case GroupDownload: return DownloadTables.Records[c];
    case GroupDialog: return DialogTables.Records[c];
    case GroupHelpMain: return HelpMainTables.Records[c];
    case GroupHelp782a: return Help782aTables.Records[c];
    case GroupHelp1000a: return Help1000aTables.Records[c];
    case GroupHelp2000: return Help2000Tables.Records[c];
    case GroupHelpB881: return HelpB881Tables.Records[c];
    case GroupHelp5000: return Help5000Tables.Records[c];
    case GroupHelp4001: return Help4001Tables.Records[c];
    case GroupHelpQr: return HelpQrTables.Records[c];
    case GroupHelp6000a: return Help6000aTables.Records[c];
    case GroupHelp1000b: return Help1000bTables.Records[c];
    case GroupHelp1000c: return Help1000cTables.Records[c];
    case GroupHelp6000b: return Help6000bTables.Records[c];
    default: return nullptr;
  }
}
