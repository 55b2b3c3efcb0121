#include "progress/progress_window.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "progress/strings_file.h"

// The window and what its callbacks touch; main thread only.
static GtkWidget *progressWindow = nullptr;
static GtkWidget *progressLabel = nullptr;
static GtkWidget *progressBar = nullptr;
static guint timerId = 0;

// Every 100 ms: go away once the worker has finished, else show its
// progress. The data is the worker's progress channel.
static gboolean UpdateProgressBar(gpointer data) {
  const ProgressChannel *channel = static_cast<const ProgressChannel *>(data);
  if (QuitRequested(channel)) {
    gtk_widget_hide(progressWindow);
    gtk_main_quit();
  }
  double percent = ReadProgressPercent(channel);
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar), percent / 100.0);
  return TRUE;
}

// A request to close the window is refused: only the worker ends it.
static gboolean RefuseDelete(GtkWidget *, GdkEvent *, gpointer) { return TRUE; }

int RunProgressWindow(ProgressChannel *channel, const char *programPath, bool displayUsable) {
  if (!displayUsable) return -1;

  usleep(kWindowDelayMicroseconds);
  if (QuitRequested(channel)) return 0;
  if (ReadProgressPercent(channel) > kWindowNearlyDonePercent) return 0;

  char stringsPath[kWindowFilePathSize];
  snprintf(stringsPath, sizeof(stringsPath), "%s.ini", programPath);
  WindowStrings strings;
  if (LoadWindowStrings(stringsPath, &strings) != 0) return -1;

  progressWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!progressWindow) return -1;

  char iconPath[kWindowFilePathSize];
  snprintf(iconPath, sizeof(iconPath), "%s.png", programPath);

  g_signal_connect_data(progressWindow, "delete_event", G_CALLBACK(RefuseDelete), nullptr, nullptr,
                        (GConnectFlags)0);

  GtkWindow *window = GTK_WINDOW(progressWindow);
  gtk_window_set_title(window, strings.title);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER_ALWAYS);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_decorated(window, TRUE);
  gtk_window_set_deletable(window, FALSE);

  // Without a readable icon file the window simply has no icon.
  GdkPixbuf *icon = gdk_pixbuf_new_from_file(iconPath, nullptr);
  gtk_window_set_icon(window, icon);
  if (icon) g_object_unref(icon);

  GtkWidget *box = gtk_vbox_new(TRUE, 6);
  progressLabel = gtk_label_new(strings.info);
  gtk_misc_set_alignment(GTK_MISC(progressLabel), 0.0f, 0.0f);
  progressBar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(box), progressLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), progressBar, TRUE, TRUE, 0);

  timerId = g_timeout_add(kWindowTimerMilliseconds, UpdateProgressBar, channel);

  gtk_container_set_border_width(GTK_CONTAINER(progressWindow), 10);
  gtk_container_add(GTK_CONTAINER(progressWindow), box);
  gtk_widget_show_all(progressWindow);

  gtk_main();
  return 0;
}
