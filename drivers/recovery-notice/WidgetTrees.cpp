/*
 * Defines the widget templates of three screens as flat arrays, where the tree shape lies in the
 * parent ids rather than in nesting. One builder fills in the entries, so the text attribute
 * follows from the kind. The download tree is computed at compile time and the help tree is
 * constant, while the dialog tree stays writable because its two handlers are stored by index at
 * run time. Download and dialog share one root id and use the same ids and layout objects for
 * their first four widgets.
 */
#include "drivers/recovery-notice/WidgetTrees.h"

namespace {

constexpr WidgetTemplate Widget(UINT32 id, UINT32 kind, UINT32 parent, UINT32 object, UINT16 string = 0) {
  // The kind decides, not the string: a text button with string 0 still gets the text attribute.
  const bool text = kind == kKindText || kind == kKindTextButton;
  return {0, string, 0, text ? kTextAttribute : 0, kind, parent, id, object};
}

constexpr UINT32 kScreenRoot = 0xe0000;

// A function cannot return a bare array, so this struct carries it out of MakeDownloadTree.
struct DownloadTemplates {
  WidgetTemplate Items[kDownloadTemplates];
};

constexpr DownloadTemplates MakeDownloadTree() {
  DownloadTemplates t{};
  t.Items[0] = Widget(kScreenRoot, kKindRoot, 0, 0xe0800);
  t.Items[1] = Widget(0xe0001, kKindPlain, kScreenRoot, 0xe0801);  // backdrop
  t.Items[2] = Widget(0xe0002, kKindPlain, kScreenRoot, 0xe0802);  // panel
  t.Items[3] = Widget(0xe0003, kKindText, kScreenRoot, 0xe0803, kStringTitle);
  t.Items[4] = Widget(0xe0004, kKindText, kScreenRoot, 0xe0804, kStringDownloading);
  // From here on the object number is the id plus 0x802, not plus 0x800 as above, so one fixed
  // offset cannot replace the object argument.
  t.Items[5] = Widget(0xe0005, kKindText, kScreenRoot, 0xe0807, kStringPercent);
  // Fills items 6 to 26; the last, at k = 20, has id 0xe001a and object 0xe081c. The dialog's own
  // widgets continue one above, at 0xe001b and 0xe081d.
  for (UINT32 k = 0; k <= 20; ++k) t.Items[6 + k] = Widget(0xe0006 + k, kKindPlain, kScreenRoot, 0xe0808 + k);
  return t;
}

constexpr DownloadTemplates kDownload = MakeDownloadTree();

}  // namespace

// An array cannot be initialised from another array, so the elements are listed one by one. If the
// count grows, an entry left out here still compiles and becomes a zeroed template.
const WidgetTemplate kDownloadTree[kDownloadTemplates] = {
    kDownload.Items[0],  kDownload.Items[1],  kDownload.Items[2],  kDownload.Items[3],  kDownload.Items[4],
    kDownload.Items[5],  kDownload.Items[6],  kDownload.Items[7],  kDownload.Items[8],  kDownload.Items[9],
    kDownload.Items[10], kDownload.Items[11], kDownload.Items[12], kDownload.Items[13], kDownload.Items[14],
    kDownload.Items[15], kDownload.Items[16], kDownload.Items[17], kDownload.Items[18], kDownload.Items[19],
    kDownload.Items[20], kDownload.Items[21], kDownload.Items[22], kDownload.Items[23], kDownload.Items[24],
    kDownload.Items[25], kDownload.Items[26]};

// Row order matters: SetDialogHandlers reaches the root and the OK button by position, 0 and 6, so
// inserting or moving a row means changing those indexes too.
WidgetTemplate DialogTree[kDialogTemplates] = {
    Widget(kScreenRoot, kKindRoot, 0, 0xe0800),  // handler: the dialog's keys
    Widget(0xe0001, kKindPlain, kScreenRoot, 0xe0801),
    Widget(0xe0002, kKindPlain, kScreenRoot, 0xe0802),
    Widget(0xe0003, kKindText, kScreenRoot, 0xe0803, kStringTitle),
    Widget(0xe001b, kKindText, kScreenRoot, 0xe081d, kStringConfirm),
    Widget(0xe001c, kKindText, kScreenRoot, 0xe081e, kStringNetworkError),
    Widget(0xe001d, kKindTextButton, kScreenRoot, 0xe081f, kStringOk),  // handler: OK
};

void SetDialogHandlers(WIDGET_HANDLER rootKeys, WIDGET_HANDLER okButton) {
  // A function address cast to an integer is not a constant expression, which is why the handlers
  // are stored here and not through Widget.
  DialogTree[0].Handler = reinterpret_cast<UINT64>(rootKeys);
  DialogTree[6].Handler = reinterpret_cast<UINT64>(okButton);
}

// Published for the setup front end; no template has a handler. Buttons
// with string 0 show only their images.
const WidgetTemplate kHelpTree[kHelpTemplates] = {
    Widget(0x7000, kKindRoot, 0, 0x7800),
    Widget(0x7029, kKindPlain, 0x7000, 0x7831),
    Widget(0x702a, kKindPlain, 0x7000, 0x7832),
    Widget(0x702b, kKindPlain, 0x7000, 0x7833),
    Widget(0x702c, kKindPlain, 0x7000, 0x7834),
    Widget(0x702e, kKindPlain, 0x7000, 0x7836),
    Widget(0x702f, kKindPlain, 0x7000, 0x7837),
    Widget(0x7030, kKindPlain, 0x7000, 0x7838),
    Widget(0x7003, kKindPanel, 0x7000, 0x7803),
    Widget(0x7005, kKindText, 0x7003, 0x7805, 2),
    Widget(0x7007, kKindText, 0x7000, 0x7807, 3),
    Widget(0x7008, kKindTextButton, 0x7000, 0x7808, 0),
    Widget(0x7009, kKindTextButton, 0x7000, 0x7809, 0),
    Widget(0x700a, kKindTextButton, 0x7000, 0x780a, 0),
    Widget(0x700b, kKindTextButton, 0x7000, 0x780b, 0),
    Widget(0x700c, kKindTextButton, 0x7000, 0x780c, 4),
    Widget(0x700d, kKindTextButton, 0x7000, 0x780d, 0),
    Widget(0x700e, kKindTextButton, 0x7000, 0x780e, 0),
    Widget(0x700f, kKindTextButton, 0x7000, 0x780f, 5),
    Widget(0x7010, kKindTextButton, 0x7000, 0x7810, 6),
    Widget(0x7013, kKindTextButton, 0x7000, 0x7813, 7),
    Widget(0x7014, kKindTextButton, 0x7000, 0x7814, 8),
    Widget(0x7015, kKindTextButton, 0x7000, 0x7815, 9),
    Widget(0x7017, kKindTextButton, 0x7000, 0x7817, 10),
    Widget(0x7018, kKindTextButton, 0x7000, 0x7818, 11),
    Widget(0x7019, kKindTextButton, 0x7000, 0x7819, 12),
    Widget(0x701a, kKindTextButton, 0x7000, 0x781a, 13),
    Widget(0x701b, kKindTextButton, 0x7000, 0x781b, 14),
    Widget(0x701c, kKindTextButton, 0x7000, 0x781c, 15),
    Widget(0x701d, kKindTextButton, 0x7000, 0x781d, 16),
    Widget(0x701e, kKindTextButton, 0x7000, 0x781e, 17),
    Widget(0x701f, kKindTextButton, 0x7000, 0x781f, 18),
    Widget(0x7020, kKindTextButton, 0x7000, 0x7820, 19),
    Widget(0x7021, kKindTextButton, 0x7000, 0x7821, 20),
    Widget(0x7006, kKindPanel, 0x7000, 0x7828),
    Widget(0x4, kKindPanel, 0x7000, 0x7828),
    Widget(0x702d, kKindGroup, 0x7000, 0x7835),
    Widget(0x7028, kKindGroup, 0x7000, 0x7830),
    Widget(0xb, kKindGroup, 0x7000, 0x782a),
    Widget(0x7022, kKindPlain, 0x7000, 0x7822),
    Widget(0x7031, kKindGroup, 0x7000, 0x7839),
    Widget(0x7023, kKindText, 0x7031, 0x7823, 859),
    Widget(0x7024, kKindPanel, 0x7000, 0x7824),
    Widget(0x7025, kKindTextButton, 0x7024, 0x7825, 21),
    Widget(0x7027, kKindTextButton, 0x7024, 0x7827, 22),
};
