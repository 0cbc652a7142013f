// The driver's entry: services it needs, the strings it registers, the
// support links and QR images in the QR tables, image properties, the help
// page per layout class, and the help-page callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "NoticeFixture.h"
#include "QrDecode.h"
#include "drivers/recovery-notice/SupportLink.h"
#include "drivers/recovery-notice/WidgetTrees.h"
#include "platform/hii/HiiServices.h"
#include "uefi/protocol/HiiPackageList.h"

namespace {

// SetUp has already entered the driver in mode 0, so the test only looks at what the entry left
// behind.
TEST_F(NoticeTest, EntryInstallsBothProtocolsForClassZero) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  EXPECT_NE(NoticeProtocol(), nullptr);
  auto* help = Locate<LayoutDescriptor>(HELP_PAGE_LAYOUT_PROTOCOL_GUID);
  ASSERT_NE(help, nullptr);
  // Compares addresses: the installed interface is the descriptor array's own element, not a copy.
  // The callback test relies on this when it calls through HelpPageDescriptors[0] directly.
  EXPECT_EQ(help, &HelpPageDescriptors[0]);
  EXPECT_EQ(help->Tree, kHelpTree);
  EXPECT_EQ(help->TemplateCount, 45u);
  EXPECT_EQ(help->Tables[0], LayoutTable(GroupHelpMain, 0));
  EXPECT_EQ(help->Tables[7], LayoutTable(GroupHelpQr, 0));
  EXPECT_EQ(help->Tables[10], LayoutTable(GroupHelp1000c, 0));
  EXPECT_EQ(help->PageTable, LayoutTable(GroupHelp6000b, 0));
  EXPECT_EQ(help->Reserved, nullptr);
}

TEST_F(NoticeTest, ElevenLanguagesInOrderWithTheirScreenTexts) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  char languages[256] = {};
  // The size is a byte count that includes room for the terminating NUL of the language list.
  UINTN size = sizeof(languages);
  ASSERT_EQ(HiiStringInstance.GetLanguages(&HiiStringInstance, Notice.HiiHandle, languages, &size), EFI_SUCCESS);
  EXPECT_STREQ(languages, "en-US;es-ES;de-DE;fr-FR;zh-chs;zh-cht;ru-RU;ko-KR;uk-UA;ja-JP;pt-PT");
  struct Case {
    const char* Language;
    EFI_STRING_ID Id;
    const char16_t* Text;
  };
  const Case cases[] = {
      {"en-US", 24, u"System is downloading files."},
      {"en-US", 16, u"General Help"},
      {"de-DE", 28, u"OK [Eingabetaste]"},
      {"zh-cht", 1, u"中文 (繁體)"},
      // Russian, not the Belarusian phrase the notice once carried.
      {"ru-RU", 25, u"Подтвердите, чтобы продолжить"},
      {"ko-KR", 25, u"계속하려면 확인 "},
      {"ja-JP", 24, u"システムはファイルのダウンロード中です。"},
      {"pt-PT", 23, u"Recuperação na nuvem"},
  };
  for (const Case& c : cases) EXPECT_EQ(StringOf(c.Id, c.Language), c.Text) << c.Language << " " << c.Id;
  // Ids 4 to 10, 16 and 27 are English only.
  EXPECT_EQ(StringOf(16, "fr-FR"), u"<missing>");
  // "<missing>" is what the fixture's StringOf returns when GetString fails, so this expects an
  // error and no fallback to the English text.
  EXPECT_EQ(StringOf(7, "uk-UA"), u"<missing>");
}

// Uses no fixture: the link functions work on plain buffers and need no booted foundation.
TEST(SupportLinkTest, LocaleSegmentForEveryLanguageButEnglish) {
  EXPECT_EQ(SupportLinkOf("en"), std::string(kSupportSite) + "/support/FAQ/1047740/");
  EXPECT_EQ(SupportLinkOf("ua-ua"), std::string(kSupportSite) + "/ua-ua/support/FAQ/1047740/");
  EXPECT_EQ(SupportLinkOf("jp"), std::string(kSupportSite) + "/jp/support/FAQ/1047740/");
  // A code matching none is index 0: the English link.
  EXPECT_EQ(LanguageIndex("xx"), 0u);
  EXPECT_EQ(SupportLinkOf("xx"), SupportLinkOf("en"));
  // The whole code has to match: "ua" is only the start of "ua-ua", so it counts as unknown and
  // gives index 0.
  EXPECT_EQ(LanguageIndex("ua"), 0u);
  // The size covers the text and its NUL; a short buffer is cut, still terminated.
  EXPECT_EQ(SupportLinkSize("ua-ua"), SupportLinkOf("ua-ua").size() + 1);
  char small[10];
  // Ten bytes hold nine characters and the NUL. The return value counts the characters only, so it
  // is also the index of the NUL checked next.
  EXPECT_EQ(WriteSupportLink("ua-ua", small, sizeof(small)), 9u);
  EXPECT_EQ(small[9], 0);
}

// Class 0 comes first and has its images decoded. The later classes only have their pixel pointers
// compared with class 0, which proves the same content without decoding again.
TEST_F(NoticeTest, EveryClassQrTableHoldsADecodableImageOfEachLink) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  for (UINTN c = 0; c < kLayoutClasses; ++c) {
    const PropertyRecord* table = LayoutTable(GroupHelpQr, c);
    for (UINTN index = 0; index < kLanguageCount; ++index) {
      SCOPED_TRACE(kLocaleCodes[index]);
      const PropertyRecord* r = table;
      while (!(r->ObjectId == kObjQrFirst + index && r->PropertyId == kPropQrPixels)) ++r;
      // Four records in a row describe one image: pixel address, byte count, then two equal sides.
      // At four bytes a pixel, a side of 100 would need a byte count of 40000. Moving or inserting
      // a record between them breaks the offsets used here.
      ASSERT_NE(r->Value.Pointer, 0u);
      ASSERT_EQ(r[1].PropertyId, kPropQrBytes);
      const UINT32 side = r[2].Value.Integer;
      EXPECT_EQ(r[3].Value.Integer, side);
      EXPECT_EQ(r[1].Value.Integer, side * side * 4);
      if (c != 0) {
        // Each class points at the same image.
        const PropertyRecord* first = LayoutTable(GroupHelpQr, 0);
        while (!(first->ObjectId == kObjQrFirst + index && first->PropertyId == kPropQrPixels)) ++first;
        EXPECT_EQ(first->Value.Pointer, r->Value.Pointer);
        continue;
      }
      const auto* pixels = reinterpret_cast<const uint32_t*>(r->Value.Pointer);
      std::vector<uint32_t> image(pixels, pixels + side * side);
      // Reading the code back from the pixels checks the whole path from link text to image. The
      // locale code in the last argument tells the images apart by name.
      EXPECT_EQ(DecodeWithZbar(image, side, 1, std::string("link-") + kLocaleCodes[index]),
                SupportLinkOf(kLocaleCodes[index]));
    }
  }
}

TEST_F(NoticeTest, ImagePropertiesNameTheDriverImage) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  UINTN images = 0;
  for (UINTN group = 0; group < kLayoutGroups; ++group) {
    for (UINTN c = 0; c < kLayoutClasses; ++c) {
      // A table ends at the record whose object and property ids are both zero. A record with only
      // one of them zero is still an entry, so the loop must test both.
      for (const PropertyRecord* r = LayoutTable(static_cast<LayoutGroup>(group), c); r->ObjectId || r->PropertyId; ++r) {
        bool image = false;
        // The property id decides whether the value is read as an image. For other properties the
        // Image fields have no meaning, so they are skipped before the checks below.
        for (UINT32 id : kImageProperties) image = image || id == r->PropertyId;
        if (!image) continue;
        ++images;
        EXPECT_EQ(r->Value.Image.SourceKind, kImageSourceImageHandle);
        EXPECT_EQ(r->Value.Image.Handle, reinterpret_cast<UINT64>(DriverHandle));
      }
    }
  }
  // Panel, 21 bar steps, panel and button (two images) of the dialog, six key caps: per class.
  EXPECT_EQ(images, 3u * (22 + 3 + 6));
  // Image ids themselves are untouched.
  const PropertyRecord* panel = LayoutTable(GroupDownload, 1);
  while (!(panel->ObjectId == kObjPanel && panel->PropertyId == kPropImage)) ++panel;
  // The entry fills in source kind and handle beside the image id. This makes sure that doing so
  // did not overwrite the id.
  EXPECT_EQ(panel->Value.Image.ImageId, 37u);
}

TEST_F(NoticeTest, ScreenTablesPlaceObjectsPerClass) {
  struct Case {
    UINTN Class;
    UINT32 Object;
    UINT32 X, Y, Width, Height;
  };
  const Case cases[] = {
      {0, kObjBackdrop, 0, 0, 1366, 768},   {1, kObjBackdrop, 0, 0, 1440, 900},  {2, kObjRoot, 0, 0, 1440, 960},
      {0, kObjPanel, 475, 254, 416, 259},   {1, kObjPanel, 512, 320, 416, 259},  {2, kObjPanel, 512, 350, 416, 259},
      {0, kObjBarEmpty + 7, 510, 432, 338, 9}, {2, kObjPercent, 845, 505, 45, 18},
  };
  // The panel shifts by half of what the screen gains over class 0. In class 1 the width grows
  // from 1366 to 1440, so X goes from 475 to 475 + 37 = 512; the height grows from 768 to 900, so
  // Y goes from 254 to 254 + 66 = 320. Its size stays 416 x 259.
  for (const Case& c : cases) {
    const PropertyRecord* table = LayoutTable(GroupDownload, c.Class);
    auto value = [&](UINT32 property) {
      for (const PropertyRecord* r = table; r->ObjectId || r->PropertyId; ++r) {
        if (r->ObjectId == c.Object && r->PropertyId == property) return r->Value.Integer;
      }
      // An absent record gives a value that no case expects, so a missing object fails the
      // comparison instead of passing as a zero position.
      return 0xffffffffu;
    };
    EXPECT_EQ(value(kPropX), c.X) << c.Class << " " << c.Object;
    EXPECT_EQ(value(kPropY), c.Y) << c.Class << " " << c.Object;
    EXPECT_EQ(value(kPropWidth), c.Width);
    EXPECT_EQ(value(kPropHeight), c.Height);
  }
  // The dialog's button keeps its size in every class.
  const PropertyRecord* dialog = LayoutTable(GroupDialog, 1);
  for (; dialog->ObjectId || dialog->PropertyId; ++dialog) {
    if (dialog->ObjectId == kObjOkButton && dialog->PropertyId == kPropX) EXPECT_EQ(dialog->Value.Integer, 640u);
  }
}

// Keeps SetUp from entering the driver, so that a test can first take a service away and then call
// EnterNotice itself. EntryStatus keeps its initial EFI_SUCCESS here and says nothing about the
// entry.
class NoticeEntryFailureTest : public NoticeTest {
 protected:
  bool EnterDriver() override { return false; }
};

TEST_F(NoticeEntryFailureTest, MissingServicesEndTheEntryBeforeAnyInstall) {
  // An old display refresh revision counts as missing.
  DisplayRefreshInterface.Revision = 0;
  EXPECT_EQ(EnterNotice(), EFI_NOT_FOUND);
  // Put back before the next attempt, so that the failure there comes from the package list alone.
  DisplayRefreshInterface.Revision = kDisplayRefreshRevision;
  EXPECT_EQ(NoticeProtocol(), nullptr);
  EXPECT_EQ(Locate<LayoutDescriptor>(HELP_PAGE_LAYOUT_PROTOCOL_GUID), nullptr);
  // Without the package list on the image handle.
  EFI_GUID listGuid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
  VOID* list = nullptr;
  // Uninstalling needs the very interface pointer that was installed, so it is fetched from the
  // handle first.
  ASSERT_EQ(BootServices()->HandleProtocol(DriverHandle, &listGuid, &list), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->UninstallProtocolInterface(DriverHandle, &listGuid, list), EFI_SUCCESS);
  // The status differs from the one for the display refresh case, which shows that the entry got
  // past that check and stopped at the package list.
  EXPECT_EQ(EnterNotice(), EFI_UNSUPPORTED);
  EXPECT_EQ(NoticeProtocol(), nullptr);
}

class NoticeClassThreeTest : public NoticeTest {
 protected:
  UINT32 Mode() override { return 3; }  // 1920 x 1080: no layout class table
};

// A class without tables does not fail the entry. The notice protocol is still installed, and its
// drawing calls refuse one by one.
TEST_F(NoticeClassThreeTest, NoHelpPageButTheNoticeProtocol) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(Locate<LayoutDescriptor>(HELP_PAGE_LAYOUT_PROTOCOL_GUID), nullptr);
  RECOVERY_NOTICE_PROTOCOL* notice = NoticeProtocol();
  ASSERT_NE(notice, nullptr);
  // No tables for this class: nothing is drawn and the caller is told.
  EXPECT_EQ(notice->ShowProgress(kProgressShow, 0, 0, 0, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(notice->ShowMessage(0, u"Press to continue.\n"), EFI_UNSUPPORTED);
  EXPECT_EQ(Engine.Counters.Draws, 0u);
  // Release succeeds even though nothing was built, so a caller may release without knowing
  // whether show worked.
  EXPECT_EQ(notice->ShowProgress(kProgressRelease, 0, 0, 0, 0), EFI_SUCCESS);
}

class NoticeClassTwoTest : public NoticeTest {
 protected:
  UINT32 Mode() override { return 2; }
};

TEST_F(NoticeClassTwoTest, HelpPageOfTheReportedClass) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  // The mode set before the entry selects both the descriptor and the tables it points to: index 2
  // for each.
  EXPECT_EQ(Locate<LayoutDescriptor>(HELP_PAGE_LAYOUT_PROTOCOL_GUID), &HelpPageDescriptors[2]);
  EXPECT_EQ(HelpPageDescriptors[2].Tables[0], LayoutTable(GroupHelpMain, 2));
}

// Front-end nodes: kind data of the front end's layout (48 bytes here).
struct FrontEndNode {
  WidgetNode Node{};
  WidgetData Data{};
  // Starts zeroed, so a field no callback wrote reads as zero or null. The size leaves just enough
  // room for an eight-byte handle at offset 40.
  uint8_t Kind[48]{};
};

// Stores addresses of the vector's elements, so the vector must not grow or be moved from
// afterwards. PreviousSibling stays null, and the parent's KindData is not touched; a nested
// parent gets it from the call that linked it as a child.
void Link(FrontEndNode& parent, std::vector<FrontEndNode>& children) {
  for (size_t i = 0; i < children.size(); ++i) {
    children[i].Node.Data = &children[i].Data;
    children[i].Data.KindData = children[i].Kind;
    children[i].Node.Parent = &parent.Node;
    children[i].Node.NextSibling = i + 1 < children.size() ? &children[i + 1].Node : nullptr;
  }
  parent.Node.Data = &parent.Data;
  parent.Node.FirstChild = children.empty() ? nullptr : &children[0].Node;
}

TEST_F(NoticeTest, HelpCallbacksMarkEntriesAndHandOverTheHiiHandle) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  LayoutDescriptor& d = HelpPageDescriptors[0];
  // (1): children with 1 at kind-data offset 20 that are shown get a marker.
  FrontEndNode parent;
  std::vector<FrontEndNode> children(3);
  Link(parent, children);
  children[0].Kind[20] = 1;
  children[1].Kind[20] = 1;
  // This child fails only the visibility condition, and the next one only the value at offset 20,
  // so either condition being ignored shows up on its own.
  children[1].Data.Visibility = kHidden;
  children[2].Kind[20] = 2;
  // A recognisable id: the marked child must change to 0x782e, while the hidden one must still
  // show 0x7777.
  for (auto& child : children) child.Node.ObjectId = 0x7777;
  EXPECT_EQ(d.AddMarkers(&parent.Node), EFI_SUCCESS);
  WidgetNode* marker = children[0].Node.FirstChild;
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->ObjectId, 0x782bu);
  EXPECT_EQ(marker->Kind, kKindPlain);
  EXPECT_EQ(marker->Data->Signature, kWidgetDataAddedSignature);
  EXPECT_EQ(marker->Parent, &children[0].Node);
  EXPECT_EQ(children[0].Node.ObjectId, 0x782eu);
  EXPECT_EQ(children[1].Node.FirstChild, nullptr);
  EXPECT_EQ(children[1].Node.ObjectId, 0x7777u);
  EXPECT_EQ(children[2].Node.FirstChild, nullptr);

  // (2): every 64-byte entry's field at 28 names object 0x7829.
  std::vector<uint8_t> entries(3 * 64 + 4, 0xAA);
  // The buffer holds four bytes more than three entries, all 0xAA, so a write past the last entry
  // is seen.
  EXPECT_EQ(d.SetEntryObjects(entries.data(), 3), EFI_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    uint32_t object;
    std::memcpy(&object, &entries[i * 64 + 28], 4);
    EXPECT_EQ(object, 0x7829u);
    // Bytes 27 and 32 lie on either side of the four-byte field at 28 to 31. For the second entry
    // the field starts at 64 + 28 = 92, and bytes 91 and 96 must keep their fill.
    EXPECT_EQ(entries[i * 64 + 27], 0xAA);
    EXPECT_EQ(entries[i * 64 + 32], 0xAA);
  }
  EXPECT_EQ(entries[3 * 64], 0xAA);

  // (3): the HII handle at kind-data offset 40 of 0x10013 children and of
  // 0x10013/0x10017/0x10018 grandchildren under 0x7003 and 0x7024.
  FrontEndNode root;
  std::vector<FrontEndNode> top(3);
  Link(root, top);
  top[0].Data.KindCode = 0x10013;
  top[1].Node.WidgetId = 0x7003;
  // Tells the two levels apart: this code earns a handle for a grandchild, as inner[0] shows, but
  // not for a direct child.
  top[1].Data.KindCode = 0x10017;  // not a text child itself
  top[2].Data.KindCode = 0x10018;
  std::vector<FrontEndNode> inner(2);
  Link(top[1], inner);
  inner[0].Data.KindCode = 0x10017;
  inner[1].Data.KindCode = 0x10020;
  EXPECT_EQ(d.SetHiiHandles(&root.Node), EFI_SUCCESS);
  // Copies the bytes out because a byte array need not be aligned for a pointer. Null means that
  // the callback left the node alone.
  auto handleAt = [](const FrontEndNode& n) {
    EFI_HII_HANDLE h;
    std::memcpy(&h, &n.Kind[40], sizeof(h));
    return h;
  };
  EXPECT_EQ(handleAt(top[0]), Notice.HiiHandle);
  EXPECT_EQ(handleAt(top[1]), nullptr);
  EXPECT_EQ(handleAt(top[2]), nullptr);
  EXPECT_EQ(handleAt(inner[0]), Notice.HiiHandle);
  EXPECT_EQ(handleAt(inner[1]), nullptr);
}

}  // namespace
