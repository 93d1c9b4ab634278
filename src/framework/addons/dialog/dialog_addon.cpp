/*
 * Shows GTK message boxes and file choosers for pages and answers with the user's choice. Each
 * command reads its arguments on the blocking lane, then passes the GTK work to gtk::call_main and
 * returns what that yields. The dialogs run modally, so the command's body waits until the user
 * has answered. Paths chosen in a file dialog are recorded in picked_paths before the answer goes
 * back, so the page can use them as soon as it has them.
 */
#include "framework/addons/dialog/dialog_addon.h"

#include <gtk/gtk.h>

#include <future>

#include <fmt/format.h>

#include "framework/gtk/main_lane.h"

#include "framework/addons/fs/fs_scope.h"

namespace tovra::addons::dialog {
namespace {

// Called before any widget is created, so a session without a display gets an error text as its
// answer.
Result<void> have_display() {
  if (!gdk_display_get_default()) return fail("dialogs need a display, and there is none");
  return {};
}

// A value of another type is treated like a missing one and gives the fallback.
std::string text_of(const Json& o, const char* key, std::string fallback = "") {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Answers with one of the fixed words "Yes", "No", "Ok" or "Cancel". An unknown `kind` is shown as
// information, and an unknown `buttons` value gives a single Ok button.
Result<OrderedJson> message(const Json& args) {
  if (auto d = have_display(); !d) return fail(d.error());
  std::string text = text_of(args, "message");
  std::string kind = text_of(args, "kind", "info");
  std::string buttons = text_of(args, "buttons", "Ok");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                                          : GTK_MESSAGE_INFO;
  // The text goes through "%s" because this parameter is a printf format; a percent sign in the
  // message would otherwise be read as a conversion. No stock buttons are requested, since they
  // are added below with their own labels.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_of(args, "title", "Tovra Maps").c_str());
  std::vector<std::pair<std::string, int>> answers;
  // The Yes and No labels are fixed; `okLabel` and `cancelLabel` apply only to the other two
  // forms.
  if (buttons == "YesNo")
    answers = {{"No", GTK_RESPONSE_NO}, {"Yes", GTK_RESPONSE_YES}};
  else if (buttons == "OkCancel")
    answers = {{text_of(args, "cancelLabel", "Cancel"), GTK_RESPONSE_CANCEL},
               {text_of(args, "okLabel", "Ok"), GTK_RESPONSE_OK}};
  else
    answers = {{text_of(args, "okLabel", "Ok"), GTK_RESPONSE_OK}};
  for (const auto& [label, response] : answers) gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  // gtk_dialog_run returns without destroying the dialog, so that is done here.
  gtk_widget_destroy(dialog);
  // The answer depends on the response code and not on the label, so a button labelled "Delete"
  // through `okLabel` still answers "Ok". Closing the window without a button reaches the default:
  // "No" for YesNo, otherwise "Cancel", even when Ok was the only button.
  switch (response) {
    case GTK_RESPONSE_YES:
      return OrderedJson("Yes");
    case GTK_RESPONSE_NO:
      return OrderedJson("No");
    case GTK_RESPONSE_OK:
      return OrderedJson("Ok");
    default:
      return OrderedJson(buttons == "YesNo" ? "No" : "Cancel");
  }
}

// Extensions come without a dot: "png" becomes the pattern "*.png". Entries that are not strings
// are skipped.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    // The chooser takes over the new filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Answers null when the user cancels, an array when `multiple` is in effect, and otherwise a
// single path.
Result<OrderedJson> choose(App& app, const Json& options, bool save) {
  if (auto d = have_display(); !d) return fail(d.error());
  bool directory = options.value("directory", false);
  // Saving always means one file, and below it also takes precedence over `directory`.
  bool multiple = !save && options.value("multiple", false);
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(text_of(options, "title", save ? "Save" : "Open").c_str(),
                                                             nullptr, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (auto path = text_of(options, "defaultPath"); !path.empty()) {
    std::filesystem::path p(path);
    // When saving, a path that is not an existing directory is split: "/maps/trip.gpx" opens
    // "/maps" and proposes "trip.gpx". A bare "trip.gpx" sets only the name. In the other cases
    // the path is taken as the folder to start in.
    if (save && !std::filesystem::is_directory(p)) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    }
  }
  add_filters(chooser, options);
  int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  OrderedJson answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The caller owns both the list and its strings. Each string is copied into `path` before it
    // is freed, and the list nodes go after the loop.
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    OrderedJson picked = OrderedJson::array();
    for (GSList* f = files; f; f = f->next) {
      std::string path = static_cast<char*>(f->data);
      picked_paths(app).add(path);
      picked.push_back(path);
      g_free(f->data);
    }
    g_slist_free(files);
    // With `multiple`, even a single pick is answered as an array, so the page sees one shape.
    answer = multiple ? picked : picked.empty() ? OrderedJson(nullptr) : picked[0];
  }
  // The native chooser is not a widget, so it is released by dropping the reference instead of
  // being destroyed.
  g_object_unref(native);
  return answer;
}

// A payload that is not JSON counts as an empty object, so the defaults apply.
Json args_of(const Invocation& inv) {
  const auto& payload = inv.payload();
  return std::holds_alternative<Json>(payload) ? std::get<Json>(payload) : Json::object();
}

}  // namespace

void register_dialog(App& app) {
  picked_paths(app);
  register_commands(app, "dialog",
                    {
                        {"message", answering_async([](const Invocation& inv) -> Result<OrderedJson> {
                           // Checked before the dialog is built: a call without `message` is
                           // rejected here, whereas message() itself would show an empty text.
                           auto text = inv.arg<std::string>("message");
                           if (!text) return fail(text.error());
                           Json args = args_of(inv);
                           return gtk::call_main([args] { return message(args); });
                         })},
                        {"open", answering_async([](const Invocation& inv) -> Result<OrderedJson> {
                           Json options = args_of(inv).value("options", Json::object());
                           // The handle and the options are captured by value, so the closure does
                           // not refer to this body's locals.
                           auto app = inv.app_handle();
                           return gtk::call_main([app, options] { return choose(*app, options, false); });
                         })},
                        {"save", answering_async([](const Invocation& inv) -> Result<OrderedJson> {
                           Json options = args_of(inv).value("options", Json::object());
                           auto app = inv.app_handle();
                           return gtk::call_main([app, options] { return choose(*app, options, true); });
                         })},
                    });
}

}  // namespace tovra::addons::dialog
