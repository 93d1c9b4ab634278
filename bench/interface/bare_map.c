/* The reference for the map benchmark: the smallest WebKitGTK 4.1 program that shows a page in a
 * window the size of our main window (1280 x 800). The page (bare/index.html) reports through its
 * title, "done:" and a JSON text, once its map is idle; the program then prints that text with the
 * time since its own start and ends.
 *
 *   bare-map URL */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gint64 started;

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer data) {
  (void)spec;
  (void)data;
  const gchar* title = webkit_web_view_get_title(view);
  if (!title || !g_str_has_prefix(title, "done:")) return;
  g_print("{\"exec_to_idle_ms\": %.1f, \"page\": %s}\n", (g_get_monotonic_time() - started) / 1000.0, title + 5);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  started = g_get_monotonic_time();
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Tovra Maps");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
