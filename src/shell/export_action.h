#pragma once
// The selection export on the desktop: the action shortcut and the mouse
// action button run ExportService::saveSelection, which reads the selection
// through the clip pipeline's copy path (X11) and AT-SPI, asks for a format in
// the picker panel and writes into the Desktop's "CorvaneFiles".
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "export/selection_export.h"
#include "insights/stats.h"
#include "media/media_librarian.h"
#include "notes/attachment_backup_index.h"
#include "platform/clip_selection.h"
#include "records/settings.h"

namespace corvane::shell {

// What a copy left on the clipboard, as export flavours: the HTML first, RTF
// only when there is no HTML, then the plain text; nothing when the copy
// produced no text of any kind.
std::optional<std::vector<exports::SelectionContent>> exportFlavours(const platform::CopyResult& copied);

// The export's view of the front application's selection over the clip
// pipeline's source: its copy path, then its accessibility reading.
class DesktopSelection final : public exports::SelectionSource {
 public:
  explicit DesktopSelection(std::shared_ptr<platform::SelectionSource> source) : source_(std::move(source)) {}
  std::optional<std::vector<exports::SelectionContent>> copySelection() override;
  std::optional<std::string> accessibleSelection() override;
  // The copy path hands the user's own clipboard back after reading it, so
  // the accessibility reading leaves the clipboard alone too.
  void setClipboardText(const std::string&) override {}

 private:
  std::shared_ptr<platform::SelectionSource> source_;
};

// The desktop services of an export: the input hook's tutorial flag and
// service, the tray window, page events, the status panel near the pointer,
// user notices, the statistics given, the backup choice in the settings given
// and the media library backup.
class ShellExportDesktop final : public exports::ExportDesktop {
 public:
  ShellExportDesktop(std::shared_ptr<capture::MouseHook> hook, std::shared_ptr<records::SettingsStore> settings,
                     std::shared_ptr<insights::Stats> stats, std::shared_ptr<media::MediaLibrarian> library,
                     std::shared_ptr<notes::AttachmentBackupIndex> index)
      : hook_(std::move(hook)),
        settings_(std::move(settings)),
        stats_(std::move(stats)),
        library_(std::move(library)),
        index_(std::move(index)) {}
  bool onboardingActive() override;
  bool accessibilityTrusted() override;
  void showMainWindow() override;
  void emitEvent(std::string_view name, std::string_view payloadJson) override;
  void showStatus(const std::string& text, bool success) override;
  void postNotice(const std::string& title, const std::string& body) override;
  void recordDocument() override;
  void backupExport(const std::filesystem::path& file) override;
  bool backupEnabled() override;
  void runInBackground(std::function<void()> work) override;
  void runOnMain(std::function<void()> work) override;

 private:
  std::shared_ptr<capture::MouseHook> hook_;
  std::shared_ptr<records::SettingsStore> settings_;
  std::shared_ptr<insights::Stats> stats_;
  std::shared_ptr<media::MediaLibrarian> library_;
  std::shared_ptr<notes::AttachmentBackupIndex> index_;
};

// Copies an exported file into the media `library` and records it in the
// attachment backup `index` (label = the file name, source "export"). Empty or
// unreadable files (an RTFD package is a folder) are skipped.
void backUpExportedFile(const std::filesystem::path& file, media::MediaLibrarian& library,
                        notes::AttachmentBackupIndex& index);

// Main thread, before capture starts: makes the export the onAction of
// `input`'s hotkeys and its hook's action callback, counting documents into
// `stats` and backing exports up into `library` and `index`. `selection` may be null
// (no X display): the action then finds nothing selected.
void installExportAction(const capture::GlobalInput& input, std::shared_ptr<insights::Stats> stats,
                         std::shared_ptr<media::MediaLibrarian> library,
                         std::shared_ptr<notes::AttachmentBackupIndex> index,
                         std::shared_ptr<platform::SelectionSource> selection,
                         std::shared_ptr<exports::FormatPicker> picker);

}  // namespace corvane::shell
