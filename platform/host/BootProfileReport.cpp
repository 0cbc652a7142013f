// Table and SVG timeline of the boot profile (BootProfileReport.h).
#include "platform/host/BootProfileReport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"
#include "pi/FirmwareSection.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "support/GuidNames.h"
#include "uefi/Guids.h"

namespace {

// The attribute lets the compiler check the arguments against the format; it sits on a separate
// declaration because GCC rejects it on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass measures the length, the second writes into a string of that size.
// The first pass uses up args, hence the copy. The extra byte passed for the terminator lands on
// the string's own closing zero. A formatting error in the first pass gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// Asks the volume's firmware volume protocol for the file's user-interface section. An empty
// result stands for no volume, no protocol or no such section, and makes NameOf fall back to the
// GUID.
std::string UiNameOf(EFI_HANDLE volume, const EFI_GUID& file) {
  VOID* interface = nullptr;
  EFI_GUID fv2 = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  if (volume == nullptr || EFI_ERROR(BootServices->HandleProtocol(volume, &fv2, &interface))) return "";
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
  // A null buffer pointer makes ReadSection allocate the buffer from pool, which is why it is
  // freed below.
  VOID* buffer = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  if (EFI_ERROR(fv->ReadSection(fv, &file, EFI_SECTION_USER_INTERFACE, 0, &buffer, &size, &authentication))) return "";
  std::string text;
  const auto* chars = static_cast<const CHAR16*>(buffer);
  // Stops at the terminator or at the section's end, whichever comes first; characters outside
  // printable ASCII become '?'.
  for (UINTN i = 0; i < size / sizeof(CHAR16) && chars[i] != 0; ++i) {
    text += chars[i] >= 0x20 && chars[i] < 0x7F ? static_cast<char>(chars[i]) : '?';
  }
  (void)BootServices->FreePool(buffer);
  return text;
}

std::string NameOf(const ImageProfile& image) {
  if (image.Dispatched) {
    std::string name = UiNameOf(image.Volume, image.FileName);
    if (!name.empty()) return name;
    char text[37];
    FormatGuid(image.FileName, text);
    return text;
  }
  return Format("image %p", image.Image);
}

// A zero tick rate yields 0.0 instead of a division by zero. At 1,000,000,000 ticks per second,
// 3,000,000 ticks are 3.0 ms.
double Milliseconds(const BootProfileView& view, UINT64 ticks) {
  return view.TicksPerSecond == 0 ? 0.0 : static_cast<double>(ticks) * 1000.0 / static_cast<double>(view.TicksPerSecond);
}

// Builds a new string in one pass, so the ampersand of an inserted entity is not escaped again.
// Image names need this, as they could otherwise break the SVG's structure.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

BootProfileView ReadBootProfile(UINT64 ticksPerSecond) { return ViewOfRecords(BootProfile, ticksPerSecond, NameOf); }

// Turns absolute counter values into durations and offsets from BootStart, so the renderers can
// work from zero. With BootStart 1000, a load from 1500 to 1800 becomes LoadStart 500 and
// LoadTicks 300.
BootProfileView ViewOfRecords(const BootProfileRecords& records, UINT64 ticksPerSecond,
                              const std::function<std::string(const ImageProfile&)>& nameOf) {
  BootProfileView view{};
  view.TicksPerSecond = ticksPerSecond;
  view.BootStart = records.BootStart;
  view.BootTicks = records.LastStepEnd - records.BootStart;
  view.ImagesDropped = records.ImagesDropped;
  // Bounds the loop by the capacity, whatever count the records carry.
  const UINT32 count = records.ImageCount < kProfileImageCapacity ? records.ImageCount : kProfileImageCapacity;
  for (UINT32 i = 0; i < count; ++i) {
    const ImageProfile& image = records.Images[i];
    ProfiledImage row{};
    row.Name = nameOf(image);
    row.LoadStart = image.LoadStart - view.BootStart;
    row.LoadTicks = image.LoadEnd - image.LoadStart;
    // Zero marks an entry point with no recorded start. Subtracting BootStart from it would wrap
    // to a huge unsigned offset and stretch the timeline.
    row.EntryStart = image.EntryStart == 0 ? 0 : image.EntryStart - view.BootStart;
    row.EntryTicks = image.EntryEnd - image.EntryStart;
    row.Read = image.Read;
    row.Decompress = image.Decompress;
    row.Place = image.Place;
    row.Relocate = image.Relocate;
    row.Dispatched = image.Dispatched;
    view.Images.push_back(row);
  }
  // Steps are numbered from 1, so the index equals the step number. A zero End marks a step that
  // did not finish, and it is left out.
  for (unsigned step = 1; step <= kStartupStepCount; ++step) {
    const StepProfile& s = records.Steps[step];
    if (s.End != 0) view.Steps.emplace_back(step, s.End - s.Start);
  }
  return view;
}

std::string BootProfileTable(const BootProfileView& view) {
  // Sorting pointers leaves view.Images in load order; the stable sort keeps that order among
  // images of equal cost.
  std::vector<const ProfiledImage*> rows;
  for (const ProfiledImage& image : view.Images) rows.push_back(&image);
  std::stable_sort(rows.begin(), rows.end(), [](const ProfiledImage* a, const ProfiledImage* b) {
    return a->LoadTicks + a->EntryTicks > b->LoadTicks + b->EntryTicks;
  });
  std::string text = Format("boot profile: %.3f ms from FoundationMain to the last start-up step (%llu counter ticks "
                            "at %llu Hz)\n",
                            Milliseconds(view, view.BootTicks), static_cast<unsigned long long>(view.BootTicks),
                            static_cast<unsigned long long>(view.TicksPerSecond));
  text += Format("  %-28s %10s %10s %10s %10s %10s %10s %10s\n", "image (by cost)", "total ms", "load ms", "read",
                 "decompress", "place", "relocate", "entry ms");
  UINT64 sum = 0;
  for (const ProfiledImage* row : rows) {
    sum += row->LoadTicks + row->EntryTicks;
    text += Format("  %-28s %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f\n", row->Name.c_str(),
                   Milliseconds(view, row->LoadTicks + row->EntryTicks), Milliseconds(view, row->LoadTicks),
                   Milliseconds(view, row->Read), Milliseconds(view, row->Decompress), Milliseconds(view, row->Place),
                   Milliseconds(view, row->Relocate), Milliseconds(view, row->EntryTicks));
  }
  // The sum also takes in images that ran after the last start-up step, which BootTicks does not
  // cover, so the share can exceed 100 %.
  text += Format("  %-28s %10.3f (%.1f %% of the boot)\n", "all images", Milliseconds(view, sum),
                 view.BootTicks == 0 ? 0.0 : 100.0 * static_cast<double>(sum) / static_cast<double>(view.BootTicks));
  if (view.ImagesDropped != 0) text += Format("  (%u more loads were not recorded)\n", view.ImagesDropped);
  text += "  start-up steps:\n";
  for (const auto& [step, ticks] : view.Steps) {
    text += Format("    %2u %-44s %10.3f ms\n", step, StartupStepName(step), Milliseconds(view, ticks));
  }
  return text;
}

// Draws one row per image in load order, with the load bar and the entry bar on a shared time axis
// that starts at BootStart.
std::string BootProfileSvg(const BootProfileView& view) {
  constexpr int kLabelWidth = 220, kChartWidth = 900, kRow = 22, kTop = 50, kBar = 14;
  // Ten images give 50 + 220 + 60 = 330 pixels; the 60 hold the axis labels, whose grid lines end
  // at 50 + 220 + 10 = 280.
  const int height = kTop + kRow * static_cast<int>(view.Images.size()) + 60;
  // Images the boot manager starts run after the last start-up step.
  UINT64 span = view.BootTicks;
  for (const ProfiledImage& image : view.Images) {
    span = std::max({span, image.LoadStart + image.LoadTicks, image.EntryStart + image.EntryTicks});
  }
  // The divisor for the scale, so an empty profile gets 1.0 instead of zero.
  const double total = span == 0 ? 1.0 : static_cast<double>(span);
  // Time zero maps to x = 220 and the full span to 220 + 900 = 1120.
  auto x = [&](UINT64 ticks) { return kLabelWidth + static_cast<double>(ticks) / total * kChartWidth; };
  // At least one pixel wide, so very short loads stay visible.
  auto w = [&](UINT64 ticks) { return std::max(1.0, static_cast<double>(ticks) / total * kChartWidth); };
  std::string svg = Format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n"
      "<style>.load{fill:#4a7bd0}.entry{fill:#e8912d}.grid{stroke:#ccc}</style>\n"
      "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
      "<text x=\"10\" y=\"20\" font-size=\"15\">Boot profile: %.3f ms from FoundationMain to the last start-up "
      "step</text>\n"
      "<rect x=\"10\" y=\"30\" width=\"12\" height=\"10\" class=\"load\"/><text x=\"26\" y=\"39\">load (read, "
      "decompress, place, relocate)</text>\n"
      "<rect x=\"340\" y=\"30\" width=\"12\" height=\"10\" class=\"entry\"/><text x=\"356\" y=\"39\">entry "
      "point</text>\n",
      kLabelWidth + kChartWidth + 50, height, kLabelWidth + kChartWidth + 50, height, Milliseconds(view, view.BootTicks));
  const int axis = kTop + kRow * static_cast<int>(view.Images.size()) + 10;
  // Eleven grid lines, 90 pixels apart, each labelled with the time at its position.
  for (int tick = 0; tick <= 10; ++tick) {
    const double at = kLabelWidth + kChartWidth * tick / 10.0;
    svg += Format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" class=\"grid\"/>", at, kTop - 4, at, axis);
    svg += Format("<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%.2f ms</text>\n", at, axis + 16,
                  Milliseconds(view, static_cast<UINT64>(total * tick / 10.0)));
  }
  int y = kTop;
  for (const ProfiledImage& image : view.Images) {
    svg += Format("<g><title>%s: load %.3f ms (read %.3f, decompress %.3f, place %.3f, relocate %.3f), entry %.3f "
                  "ms</title>\n",
                  Escape(image.Name).c_str(), Milliseconds(view, image.LoadTicks), Milliseconds(view, image.Read),
                  Milliseconds(view, image.Decompress), Milliseconds(view, image.Place),
                  Milliseconds(view, image.Relocate), Milliseconds(view, image.EntryTicks));
    svg += Format("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n", kLabelWidth - 8, y + kBar - 2,
                  Escape(image.Name).c_str());
    svg += Format("<rect class=\"load\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\"/>\n", x(image.LoadStart), y,
                  w(image.LoadTicks), kBar);
    // An image with no recorded entry has both values at zero; without this test it would get a
    // one-pixel entry bar at time zero.
    if (image.EntryTicks != 0 || image.EntryStart != 0) {
      svg += Format("<rect class=\"entry\" x=\"%.2f\" y=\"%d\" width=\"%.2f\" height=\"%d\"/>\n", x(image.EntryStart),
                    y, w(image.EntryTicks), kBar);
    }
    svg += "</g>\n";
    y += kRow;
  }
  svg += "</svg>\n";
  return svg;
}
