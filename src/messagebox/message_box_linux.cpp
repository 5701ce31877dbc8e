// GTK3 message dialogs. GTK is set up on first use; when it finds no display
// (gtk_init_check fails) every later box goes to stderr as well.
#include <gtk/gtk.h>

#include "messagebox/message_box.h"

namespace messagebox::detail {

bool ShowOnDisplay(const std::string& title, const std::string& text, Icon icon) {
  static const bool haveDisplay = gtk_init_check(nullptr, nullptr);
  if (!haveDisplay) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             icon == Icon::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window really go before the program carries on or ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace messagebox::detail
