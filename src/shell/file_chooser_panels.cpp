// The file choosers the shell opens: the project folder of a note, the notes
// folder, and a file to import.
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "shell/tray_window.h"

namespace corvane::shell {

namespace {
// Runs one native chooser modally and returns the chosen path. It returns nullopt when the user
// cancels or when GTK gives no local filename. The dialog is unreferenced on every path before
// returning.
std::optional<std::string> runChooser(void* parent, GtkFileChooserAction action, const char* title,
                                      const char* accept, bool textOnly) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, parent ? GTK_WINDOW(parent) : nullptr, action, accept, "Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  // Start in the home folder rather than an empty "Recent" view.
  if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(chooser, home);
  // Only the folder pickers let the user create a new folder, so a project or notes folder can be
  // made from inside the chooser.
  if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (textOnly) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, "Text and Markdown");
    gtk_file_filter_add_mime_type(f, "text/plain");
    gtk_file_filter_add_pattern(f, "*.txt");
    gtk_file_filter_add_pattern(f, "*.md");
    gtk_file_chooser_add_filter(chooser, f);
  }
  std::optional<std::string> out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    // The returned string is newly allocated. It is copied into out and then freed; it may be null
    // when the choice is not a local file.
    char* path = gtk_file_chooser_get_filename(chooser);
    if (path) {
      out = path;
      g_free(path);
    }
  }
  g_object_unref(native);
  return out;
}
}  // namespace

std::optional<std::string> chooseProjectFolderPanel(void* parent) {
  return runChooser(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose the project folder for this note", "Choose",
                    false);
}

std::optional<std::string> chooseNotesFolderPanel(void* parent) {
  return runChooser(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose the folder of Markdown notes for Corvane",
                    "Use this folder", false);
}

std::optional<std::string> chooseImportFilePanel(void* parent) {
  return runChooser(parent, GTK_FILE_CHOOSER_ACTION_OPEN, "Import a text or Markdown file into Corvane", "Import",
                    true);
}

}  // namespace corvane::shell
