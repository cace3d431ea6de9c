// Native dialogs for the page: the file chooser (open, save, folder) and the message box. Both are
// shown without a nested loop, so the window keeps serving the page while they are open.
#include <glib/gstdio.h>

#include "common/text.hpp"
#include "shell/gtk/app_int.hpp"

namespace ardeno::shell::detail {
namespace {

struct FileDialogCall {
  std::shared_ptr<ReplyChannel> reply;
  bool multiple = false;
  bool directory = false;
  gint64 opened_us = g_get_real_time();
};

// Whether `path` is a folder born while the chooser was open: the toolkit makes a folder for a name
// typed into a folder chooser even when it offers no way to create one.
bool made_by_the_chooser(const char* path, gint64 opened_us) {
  GFile* file = g_file_new_for_path(path);
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_TIME_CREATED "," G_FILE_ATTRIBUTE_TIME_CREATED_USEC,
                                      G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
  bool made = false;
  if (info && g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_TIME_CREATED)) {
    gint64 born = static_cast<gint64>(g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_CREATED)) * G_USEC_PER_SEC +
                  g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_TIME_CREATED_USEC);
    made = born >= opened_us;
  }
  if (info) g_object_unref(info);
  g_object_unref(file);
  return made;
}

// The folder a chooser opens in: the last one answered while it still exists, else the home folder
// (never the toolkit's list of recent files, where no folder can be picked).
std::string start_folder() {
  const std::string& last = g_shell->last_folder;
  if (!last.empty() && g_file_test(last.c_str(), G_FILE_TEST_IS_DIR)) return last;
  return g_get_home_dir();
}

void on_file_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<FileDialogCall*>(data);
  nlohmann::json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    // A folder chooser picks a folder that exists: one it made for a typed name is taken away again
    // (only while still empty) and nothing is picked.
    if (call->directory && files && made_by_the_chooser(static_cast<char*>(files->data), call->opened_us) &&
        g_rmdir(static_cast<char*>(files->data)) == 0) {
      g_slist_free_full(files, g_free);
      files = nullptr;
    }
    if (call->multiple) {
      result = nlohmann::json::array();
      for (GSList* f = files; f; f = f->next) result.push_back(utf8_lossy(static_cast<char*>(f->data)));
    } else if (files) {
      result = utf8_lossy(static_cast<char*>(files->data));
    }
    // A picked folder is where the next chooser starts; after a file, the folder it was in.
    if (call->directory && files) {
      g_shell->last_folder = static_cast<char*>(files->data);
    } else if (gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
      g_shell->last_folder = folder;
      g_free(folder);
    }
    g_slist_free_full(files, g_free);
  }
  call->reply->ok(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  delete call;
  g_object_unref(dialog);
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
  if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return;
  for (const auto& f : options["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, str_or(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& ext : f["extensions"])
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

void file_dialog(const nlohmann::json& args, bool save, std::shared_ptr<ReplyChannel> reply) {
  nlohmann::json options = args.is_object() && args.contains("options") ? args["options"] : nlohmann::json::object();
  bool directory = !save && bool_or(options, "directory");
  bool multiple = !save && bool_or(options, "multiple");
  std::string title = str_or(options, "title", save ? "Save" : directory ? "Choose a folder" : "Open");
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(g_shell->window), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // A folder chooser only picks a folder that exists; making one there would leave stray folders.
  if (directory) gtk_file_chooser_set_create_folders(chooser, FALSE);
  std::string start = str_or(options, "defaultPath");
  if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
  } else if (!start.empty() && !save && g_path_is_absolute(start.c_str())) {
    gtk_file_chooser_set_filename(chooser, start.c_str());
  } else {
    gtk_file_chooser_set_current_folder(chooser, start_folder().c_str());
    if (save && !start.empty()) gtk_file_chooser_set_current_name(chooser, start.c_str());
  }
  add_filters(chooser, options);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new FileDialogCall{std::move(reply), multiple, directory};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_dialog_response), call);
  // show(), not run(): the window's loop keeps serving the page while the dialog is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* reply = static_cast<std::shared_ptr<ReplyChannel>*>(data);
  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
  (*reply)->ok(yes ? "true" : "false");
  delete reply;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_dialog(const nlohmann::json& args, std::shared_ptr<ReplyChannel> reply) {
  std::string message = str_or(args, "message");
  std::string title = str_or(args, "title", std::string(kProductName));
  std::string kind = str_or(args, "kind", "info");
  std::string buttons = str_or(args, "buttons", "Ok");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                        : buttons == "Ok" ? GTK_MESSAGE_INFO
                                          : GTK_MESSAGE_QUESTION;
  GtkButtonsType bt = buttons == "YesNo" ? GTK_BUTTONS_YES_NO : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_DESTROY_WITH_PARENT, type, bt,
                                             "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Enter answers yes, as the browser's own confirm does.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), bt == GTK_BUTTONS_YES_NO ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new std::shared_ptr<ReplyChannel>(std::move(reply)));
  gtk_widget_show(dialog);
}

}  // namespace ardeno::shell::detail
