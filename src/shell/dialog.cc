// Message dialogs, shown on the main thread without a nested loop: the answer
// comes through the response signal, so a caller on another thread can wait
// for it while the main loop keeps running.

#include "shell/app_impl.h"

namespace tarnwick::shell {

struct DialogDismissalAccess {
  static bool dismissed(const DialogDismissal& dismissal) { return dismissal.dismissed_; }
  static void attach(DialogDismissal& dismissal, GtkWidget* dialog) { dismissal.dialog_ = dialog; }
  static void detach(DialogDismissal& dismissal) { dismissal.dialog_ = nullptr; }
  static void dismiss_on_main(DialogDismissal& dismissal) {
    dismissal.dismissed_ = true;
    // Destroying it answers false through its destroy handler.
    if (GtkWidget* dialog = std::exchange(dismissal.dialog_, nullptr)) gtk_widget_destroy(dialog);
  }
};

void DialogDismissal::dismiss() {
  run_on_main([self = shared_from_this()] { DialogDismissalAccess::dismiss_on_main(*self); });
}

namespace {

struct PendingDialog {
  std::function<void(bool)> on_answer;
  std::shared_ptr<DialogDismissal> dismissal;
  bool answered = false;
  // While held, key presses are swallowed and the OK button is insensitive.
  bool input_held = false;
  std::chrono::milliseconds input_delay{0};
  guint input_timer = 0;
  GtkWidget* ok_button = nullptr;  // owned by the dialog

  void answer(bool ok) {
    if (answered) return;
    answered = true;
    try {
      on_answer(ok);
    } catch (...) {
    }
  }
};

// Button labels are mnemonics: a literal underscore must be doubled.
std::string mnemonic_safe(std::string_view label) {
  std::string text;
  for (const char c : label) {
    text += c;
    if (c == '_') text += '_';
  }
  return text;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::kInfo:
      return GTK_MESSAGE_INFO;
    case MessageKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::kError:
      return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<PendingDialog*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean release_input(gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  pending->input_timer = 0;
  pending->input_held = false;
  gtk_widget_set_sensitive(pending->ok_button, TRUE);
  return G_SOURCE_REMOVE;
}

// The delay counts from the moment the dialog is on screen, not from when it
// was asked for: a busy main loop may show it later.
gboolean on_map(GtkWidget* dialog, GdkEvent*, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  // GTK hides the focus ring until the keyboard is used; the user should see
  // at once which button Enter would press. Mapping resets it, so set it here.
  gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
  if (pending->input_held && pending->input_timer == 0) {
    pending->input_timer = g_timeout_add(static_cast<guint>(pending->input_delay.count()), release_input, pending);
  }
  return GDK_EVENT_PROPAGATE;
}

gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data) {
  return static_cast<PendingDialog*>(data)->input_held ? GDK_EVENT_STOP : GDK_EVENT_PROPAGATE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  if (pending->dismissal) DialogDismissalAccess::detach(*pending->dismissal);
  if (pending->input_timer != 0) g_source_remove(pending->input_timer);
  pending->input_timer = 0;
  // Closed any other way, or destroyed with its parent: a refusal.
  pending->answer(false);
}

void show_dialog(AppImpl& app, const MessageDialog& options, std::function<void(bool)> on_answer,
                 std::shared_ptr<DialogDismissal> dismissal) {
  if (dismissal && DialogDismissalAccess::dismissed(*dismissal)) {
    // Taken down before it could appear.
    PendingDialog{std::move(on_answer)}.answer(false);
    return;
  }
  GtkWindow* parent = nullptr;
  if (options.parent_label) {
    if (auto window = app.find_window(*options.parent_label)) parent = window->window;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags{}, message_type(options.kind),
                             GTK_BUTTONS_NONE, "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  // The program's sentences read left to right in any locale: a paragraph
  // with no strong character of its own takes its label's direction, which
  // would otherwise follow the desktop's language.
  gtk_container_foreach(
      GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
      [](GtkWidget* label, gpointer) { gtk_widget_set_direction(label, GTK_TEXT_DIR_LTR); }, nullptr);
  GtkWidget* cancel_button = nullptr;
  if (options.cancel_label) {
    cancel_button =
        gtk_dialog_add_button(GTK_DIALOG(dialog), mnemonic_safe(*options.cancel_label).c_str(), GTK_RESPONSE_REJECT);
  }
  GtkWidget* ok_button =
      gtk_dialog_add_button(GTK_DIALOG(dialog), mnemonic_safe(options.ok_label).c_str(), GTK_RESPONSE_ACCEPT);
  // Enter and Space, typed while the dialog takes the focus, land on the
  // refusing button: confirming takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), cancel_button ? GTK_RESPONSE_REJECT : GTK_RESPONSE_ACCEPT);
  gtk_widget_grab_focus(cancel_button ? cancel_button : ok_button);
  if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);

  auto* pending = new PendingDialog{std::move(on_answer), dismissal};
  pending->ok_button = ok_button;
  if (dismissal) DialogDismissalAccess::attach(*dismissal, dialog);
  if (options.input_delay.count() > 0) {
    pending->input_held = true;
    pending->input_delay = options.input_delay;
    gtk_widget_set_sensitive(ok_button, FALSE);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key_press), pending);
  }
  g_signal_connect(dialog, "map-event", G_CALLBACK(on_map), pending);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(on_destroy), pending,
      [](gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); }, G_CONNECT_DEFAULT);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

Status App::message_dialog(MessageDialog dialog, std::function<void(bool)> on_answer,
                           std::shared_ptr<DialogDismissal> dismissal) const {
  if (!impl_->has_plugin("dialog")) return fail("plugin dialog not found");
  // Nobody would ever answer.
  if (impl_->loop_ended) return fail("the application has ended");
  run_on_main([impl = impl_, dialog = std::move(dialog), on_answer = std::move(on_answer),
               dismissal = std::move(dismissal)]() mutable {
    show_dialog(*impl, dialog, std::move(on_answer), std::move(dismissal));
  });
  return {};
}

}  // namespace tarnwick::shell
