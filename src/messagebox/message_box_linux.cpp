// GTK3 message dialogs. GTK is set up on first use; when it finds no display
// (gtk_init_check fails) every later box goes to stderr as well.
#include <gtk/gtk.h>

#include "messagebox/message_box.h"

namespace messagebox::detail {

Answer showOnDisplay(const std::string& title, const std::string& text, Icon icon, Buttons buttons, Owner owner) {
  static const bool haveDisplay = gtk_init_check(nullptr, nullptr);
  if (!haveDisplay) return Answer::kNoDisplay;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  if (buttons == Buttons::kYesNo) {
    type = GTK_MESSAGE_WARNING;
  } else if (icon == Icon::kError) {
    type = GTK_MESSAGE_ERROR;
  } else if (icon == Icon::kInformation) {
    type = GTK_MESSAGE_INFO;
  }
  GtkWindow* parent = owner != nullptr ? GTK_WINDOW(owner) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons == Buttons::kYesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK,
                             "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // A box without an owner must not hide behind other programs; one with an
  // owner stays over it as its transient.
  if (parent == nullptr) gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // An owner that goes away while the box is open takes the box with it (the
  // answer is then No); the reference keeps the destroy below harmless.
  if (parent != nullptr) gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_object_ref(dialog);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  // Let the window really go before the program carries on or ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return response == GTK_RESPONSE_YES ? Answer::kYes : Answer::kOther;
}

}  // namespace messagebox::detail
