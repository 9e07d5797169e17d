/*
 * Connects the export service to the desktop shell and installs it as the action behind the
 * shortcut and the mouse action button. The first call to installExportAction builds the desktop
 * services, the selection adapter and the service once, and both inputs then run the same
 * saveSelection. The service reaches the desktop only through ShellExportDesktop: capture work
 * goes to one serial queue, interface work to the main queue, and backups to a second serial
 * queue. A backup reads the exported file, up to 512 MiB, stores its bytes in the media library
 * and records the stored token under the file name in the attachment backup index.
 */
#include "shell/export_action.h"

#include "bridge/shell_hooks.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/queue.h"
#include "insights/stats.h"
#include "media/media_librarian.h"
#include "notes/attachment_backup_index.h"
#include "platform/cursor_hud.h"
#include "records/app_log.h"
#include "records/notices.h"
#include "records/settings.h"

namespace corvane::shell {

namespace {

// A backup copies the whole document; anything larger is not worth a copy.
constexpr size_t kBackupSizeCap = size_t(512) << 20;

// Capture blocks its thread for up to about 1.4 s (modifier wait and polling).
SerialQueue& captureQueue() {
  // Allocated once and never freed, so the queue is still usable from work that runs while other
  // statics are destroyed at exit.
  static auto* queue = new SerialQueue("com.corvane.export");
  return *queue;
}

// A queue of its own, so a large backup read never holds up a capture posted after it, and backups
// run one at a time in the order they were posted.
SerialQueue& backupQueue() {
  static auto* queue = new SerialQueue("com.corvane.export.backup");
  return *queue;
}

}  // namespace

// HTML and RTF are alternatives, while plain text is always added beside either. With HTML
// "<b>a</b>" and text "a", the result is [Html, PlainText]. With an empty HTML, RTF "x" and no
// text, it is [Rtf]. An empty string counts as absent.
std::optional<std::vector<exports::SelectionContent>> exportFlavours(const platform::CopyResult& copied) {
  using Kind = exports::SelectionContent::Kind;
  std::vector<exports::SelectionContent> flavours;
  if (copied.html && !copied.html->empty()) flavours.push_back({Kind::Html, *copied.html});
  else if (copied.rtf && !copied.rtf->empty()) flavours.push_back({Kind::Rtf, *copied.rtf});
  if (copied.text && !copied.text->empty()) flavours.push_back({Kind::PlainText, *copied.text});
  if (flavours.empty()) return std::nullopt;
  return flavours;
}

std::optional<std::vector<exports::SelectionContent>> DesktopSelection::copySelection() {
  // With no source, which happens without an X display, both readings report that nothing is
  // selected.
  if (!source_) return std::nullopt;
  return exportFlavours(source_->copySelection(source_->frontApp()));
}

std::optional<std::string> DesktopSelection::accessibleSelection() {
  if (!source_) return std::nullopt;
  return source_->readSelection(source_->frontApp());
}

bool ShellExportDesktop::onboardingActive() { return hook_->onboardingActive(); }

// Global input works when the input service runs (an X11 session with XTEST
// and XInput2); a Wayland session is not trusted.
bool ShellExportDesktop::accessibilityTrusted() {
  // A missing service counts the same as a stopped one: not trusted.
  auto service = hook_->service();
  return service && service->running();
}

void ShellExportDesktop::showMainWindow() {
  if (auto show = bridge::shellHooks().showWindow) show();
}

void ShellExportDesktop::emitEvent(std::string_view name, std::string_view payloadJson) {
  bridge::emitEvent(name, payloadJson);
}

void ShellExportDesktop::showStatus(const std::string& text, bool success) {
  // When no HUD is available, the status is only logged, with a "success: " or "failure: " prefix.
  if (auto hud = platform::cursorHUD()) hud->show(text, success, false);
  else records::appLog(records::LogLevel::Info, "hud", std::string(success ? "success: " : "failure: ") + text);
}

void ShellExportDesktop::postNotice(const std::string& title, const std::string& body) {
  records::postUserNotice(title, body);
}

void ShellExportDesktop::recordDocument() { stats_->record({.documents = 1}); }

void ShellExportDesktop::backupExport(const std::filesystem::path& file) {
  // The lambda holds its own copies of the path and the shared pointers, so the library and the
  // index stay alive until the queued backup has run.
  backupQueue().post([file, library = library_, index = index_] { backUpExportedFile(file, *library, *index); });
}

// The settings are loaded again on each call, so a changed choice applies from the next export.
bool ShellExportDesktop::backupEnabled() { return settings_->load().backupExportsToMediaStore; }

void ShellExportDesktop::runInBackground(std::function<void()> work) { captureQueue().post(std::move(work)); }

void ShellExportDesktop::runOnMain(std::function<void()> work) { mainQueue().post(std::move(work)); }

void backUpExportedFile(const std::filesystem::path& file, media::MediaLibrarian& library,
                        notes::AttachmentBackupIndex& index) {
  // A missing result or an empty file ends the backup with nothing stored and nothing indexed.
  auto bytes = readRegularFile(file, kBackupSizeCap, false);
  if (!bytes || bytes->empty()) return;
  // The extension is passed without its dot: "notes.html" gives ".html" and then "html", and a
  // name with no extension gives an empty string.
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  auto token = library.storeMedia(*bytes, extension);
  // When the store fails, nothing is recorded, so each index entry names a stored token.
  if (!token) return;
  index.record(*token, file.filename().string(), notes::AttachmentBackupIndex::Source::Export);
}

void installExportAction(const capture::GlobalInput& input, std::shared_ptr<insights::Stats> stats,
                         std::shared_ptr<media::MediaLibrarian> library,
                         std::shared_ptr<notes::AttachmentBackupIndex> index,
                         std::shared_ptr<platform::SelectionSource> selection,
                         std::shared_ptr<exports::FormatPicker> picker) {
  // One service for the whole run; capture work queued on its thread may
  // still refer to it while the program exits, so it is never destroyed.
  struct Parts {
    ShellExportDesktop desktop;
    DesktopSelection source;
    std::shared_ptr<exports::FormatPicker> picker;
    // Declared last, so desktop, source and picker are already built when the service takes
    // references to them; picker is dereferenced here and must not be null.
    exports::ExportService service;
    Parts(std::shared_ptr<capture::MouseHook> h, std::shared_ptr<records::SettingsStore> se,
          std::shared_ptr<insights::Stats> st, std::shared_ptr<media::MediaLibrarian> l,
          std::shared_ptr<notes::AttachmentBackupIndex> i, std::shared_ptr<platform::SelectionSource> s,
          std::shared_ptr<exports::FormatPicker> p)
        : desktop(std::move(h), std::move(se), std::move(st), std::move(l), std::move(i)),
          source(std::move(s)),
          picker(std::move(p)),
          service(desktop, source, *picker, systemClock()) {}
  };
  static Parts* parts = nullptr;
  // Later calls return without effect, and the first call's parts stay in use.
  if (parts) return;
  parts = new Parts(input.hook, input.settings, std::move(stats), std::move(library), std::move(index), std::move(selection),
                    std::move(picker));
  // The lambda captures nothing and reads the static pointer, which is set before either input is
  // given the action.
  auto action = [] { parts->service.saveSelection(); };
  input.hotkeys->onAction = action;
  input.hook->setOnRunAction(action);
}

}  // namespace corvane::shell
