// Dialogs: message dialogs, whose completion runs off the main thread, and native file
// choosers, whose completion runs on it. Both belong to the focused window.

#include "shell/gtk/gtk_internal.hpp"

namespace vexo::shell::gtk {
namespace {

// Each show function builds a GTK dialog, moves the caller's completion into a heap record handed
// to the "response" connection, shows the dialog and returns without waiting for the user. The
// response handler turns GTK's code into the caller's result, passes it on and then lets go of the
// dialog. Letting go ends the connection, whose destroy notifier deletes the record. Both kinds
// choose their parent window through dialog_parent.
struct DialogDone {
  GtkBackend* backend;
  std::function<void(DialogOutcome)> done;
};

}  // namespace

GtkWindow* GtkBackend::dialog_parent(std::string_view label) const {
  std::scoped_lock lock(mutex_);
  // The label gets a pass of its own so that a match anywhere beats an active window listed
  // earlier: with "main" active and "settings" after it, asking for "settings" returns "settings",
  // while an unknown label falls through to "main".
  for (const auto& slot : slots_) {
    if (!label.empty() && slot->label == label) return GTK_WINDOW(slot->window);
  }
  for (const auto& slot : slots_) {
    if (gtk_window_is_active(GTK_WINDOW(slot->window))) return GTK_WINDOW(slot->window);
  }
  return slots_.empty() ? nullptr : GTK_WINDOW(slots_.front()->window);
}

void GtkBackend::show_message(MessageDialog dialog, std::function<void(DialogOutcome)> done) {
  GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                              : GTK_MESSAGE_INFO;
  GtkWindow* parent = dialog_parent(dialog.parent);
  GtkButtonsType buttons = dialog.buttons == MessageButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                           : dialog.buttons == MessageButtons::YesNo  ? GTK_BUTTONS_YES_NO
                                                                      : GTK_BUTTONS_OK;
  // The title goes in as an argument of "%s", since GTK reads this parameter as a printf format
  // and a percent sign in the text would be taken as a directive.
  auto* widget = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                        dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                           dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, DialogDone* data) {
        // Closing the dialog by its frame or with Escape sends GTK_RESPONSE_DELETE_EVENT, which
        // matches none of the four buttons and so becomes Dismissed, even where a Cancel button
        // exists.
        auto outcome = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES
                           ? DialogOutcome::Ok
                       : response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_NO
                           ? DialogOutcome::Cancel
                           : DialogOutcome::Dismissed;
        // The completion runs off the main thread: it may wait, or exit the process.
        if (data->done) {
          // The completion is moved out of the record because the record goes with the widget,
          // while the other thread may still be running it.
          data->backend->complete_off_main(
              [done = std::exchange(data->done, nullptr), outcome] { done(outcome); });
        }
        gtk_widget_destroy(GTK_WIDGET(self));
      }),
      new DialogDone{this, std::move(done)},
      +[](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_show(widget);
}

void GtkBackend::show_file_dialog(
    FileDialog dialog, std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (dialog.mode == FileDialog::Mode::OpenFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (dialog.mode == FileDialog::Mode::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWindow* parent = dialog_parent();
  if (!dialog.parent_window.empty()) {
    // A label that matches no open window leaves the fallback parent in place.
    if (Slot* named = find(dialog.parent_window)) parent = GTK_WINDOW(named->window);
  }
  auto* chooser =
      gtk_file_chooser_native_new(dialog.title.c_str(), parent, action, nullptr, nullptr);
  auto* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, dialog.mode == FileDialog::Mode::OpenFiles);
  if (dialog.mode == FileDialog::Mode::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  }
  if (!dialog.default_path.empty()) {
    gtk_file_chooser_set_current_folder(files, dialog.default_path.c_str());
  }
  for (const auto& [name, patterns] : dialog.filters) {
    auto* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& pattern : patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    // A new filter has a floating reference that the chooser takes over, so it is not released
    // here.
    gtk_file_chooser_add_filter(files, filter);
  }
  using Done = std::function<void(std::optional<std::vector<std::string>>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, Done* done) {
        // Stays empty unless the user accepts, so a cancelled chooser reports no value rather than
        // an empty list.
        std::optional<std::vector<std::string>> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          chosen.emplace();
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
          // GTK hands over both the list and its strings: each name is copied, then freed, and the
          // nodes go afterwards.
          for (GSList* it = names; it; it = it->next) {
            chosen->emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
          }
          g_slist_free(names);
        }
        if (*done) (*done)(std::move(chosen));
        // A native chooser is no widget and has no parent container to own it; this drops the
        // reference held since its creation.
        g_object_unref(self);
      }),
      new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace vexo::shell::gtk
