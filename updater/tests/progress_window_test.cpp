// The progress window: when it is not shown, and, on a real X display, what
// it looks like, that it follows the progress, refuses to be closed and
// goes when the update ends.
#include "progress/progress_window.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "test_support.h"

namespace {

double Seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// Writes a small PNG to stand for the program's icon.
bool WriteIcon(const std::string &path) {
  GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  if (!pixbuf) return false;
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

class ProgressWindowTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    program_ = Path("updater");
    WriteFile(program_ + ".ini", "[Strings]\nTitle=Updating Device Tools\nInfo=Please wait.\n");
  }
  std::string program_;
};

// Cases where no window is needed or possible. None of them gets as far as
// making a window, so they need no display.
TEST_F(ProgressWindowTest, NoWindowWhenNotNeededOrNotPossible) {
  struct Case {
    const char *what;
    bool display;
    float percent;
    bool quitEarly;
    const char *strings;  // nullptr: no strings file
    int result;
    double minSeconds, maxSeconds;
  } cases[] = {
      {"no display: at once", false, 0.0f, false, "[Strings]\nTitle=T\nInfo=I\n", -1, 0.0, 0.2},
      {"update ended within half a second", true, 0.0f, true, "[Strings]\nTitle=T\nInfo=I\n", 0,
       0.45, 2.0},
      {"past 70 percent after half a second", true, 70.5f, false, "[Strings]\nTitle=T\nInfo=I\n", 0,
       0.45, 2.0},
      {"no strings file", true, 0.0f, false, nullptr, -1, 0.45, 2.0},
      {"strings file without Info", true, 0.0f, false, "[Strings]\nTitle=T\n", -1, 0.45, 2.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProgressChannel channel;
    SetProgressPercent(&channel, c.percent);
    unlink((program_ + ".ini").c_str());
    if (c.strings) WriteFile(program_ + ".ini", c.strings);
    // A worker that ended early asked to quit before the half second is
    // over; asking before the call leaves no race with a worker thread
    // that the scheduler runs late.
    if (c.quitEarly) QuitProgressUI(&channel);
    double start = Seconds();
    EXPECT_EQ(RunProgressWindow(&channel, program_.c_str(), c.display), c.result);
    double took = Seconds() - start;
    EXPECT_GE(took, c.minSeconds);
    EXPECT_LE(took, c.maxSeconds);
  }
}

// What the in-process checks saw while the window ran.
struct Observed {
  // The channel the window under test polls.
  ProgressChannel channel;
  GtkWindow *window = nullptr;
  int ticks = 0;
  bool checked = false;
  bool visibleAfterDelete = false;
  double quitAt = 0;
  std::string screenshot;
};

GtkWindow *FindProgressWindow() {
  GtkWindow *found = nullptr;
  GList *windows = gtk_window_list_toplevels();
  for (GList *it = windows; it; it = it->next) {
    GtkWindow *window = GTK_WINDOW(it->data);
    const char *title = gtk_window_get_title(window);
    if (title && std::string(title) == "Updating Device Tools" &&
        GTK_WIDGET_VISIBLE(GTK_WIDGET(window)))
      found = window;
  }
  g_list_free(windows);
  return found;
}

GtkWidget *FindChild(GtkWidget *container, GType type) {
  GList *children = gtk_container_get_children(GTK_CONTAINER(container));
  GtkWidget *found = nullptr;
  for (GList *it = children; it; it = it->next)
    if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type)) found = GTK_WIDGET(it->data);
  g_list_free(children);
  return found;
}

// Runs inside the window's main loop every 50 ms: waits for the window,
// sets the progress, checks what the window shows, sends it a delete
// request, then asks it to quit.
gboolean Inspect(gpointer data) {
  Observed *seen = static_cast<Observed *>(data);
  ++seen->ticks;
  if (!seen->window) {
    seen->window = FindProgressWindow();
    if (seen->window) SetProgressPercent(&seen->channel, 37.5f);
    return TRUE;
  }
  GtkWidget *widget = GTK_WIDGET(seen->window);
  if (!seen->checked) {
    if (seen->ticks < 8) return TRUE;  // give the bar time to follow
    seen->checked = true;
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(widget));
    EXPECT_EQ(gtk_window_get_type_hint(seen->window), GDK_WINDOW_TYPE_HINT_DIALOG);
    EXPECT_FALSE(gtk_window_get_resizable(seen->window));
    EXPECT_FALSE(gtk_window_get_deletable(seen->window));
    EXPECT_TRUE(gtk_window_get_decorated(seen->window));
    EXPECT_NE(gtk_window_get_icon(seen->window), nullptr);
    GtkWidget *box = gtk_bin_get_child(GTK_BIN(seen->window));
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(seen->window)), 10u);
    GtkWidget *label = FindChild(box, GTK_TYPE_LABEL);
    GtkWidget *bar = FindChild(box, GTK_TYPE_PROGRESS_BAR);
    EXPECT_STREQ(label ? gtk_label_get_text(GTK_LABEL(label)) : "", "Please wait.");
    EXPECT_DOUBLE_EQ(bar ? gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)) : -1, 0.375);

    // A picture for a person to look at.
    GdkPixbuf *shot =
        gdk_pixbuf_get_from_drawable(nullptr, widget->window, nullptr, 0, 0, 0, 0,
                                     widget->allocation.width, widget->allocation.height);
    if (shot) {
      gdk_pixbuf_save(shot, seen->screenshot.c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }

    // The window manager asks the window to close: it stays.
    GdkEvent *request = gdk_event_new(GDK_DELETE);
    request->any.window = GDK_WINDOW(g_object_ref(widget->window));
    gtk_main_do_event(request);
    gdk_event_free(request);
    seen->visibleAfterDelete = GTK_WIDGET_VISIBLE(widget);

    seen->quitAt = Seconds();
    QuitProgressUI(&seen->channel);
    return TRUE;
  }
  return TRUE;
}

class ProgressWindowOnDisplay : public ProgressWindowTest {
 protected:
  void SetUp() override {
    ProgressWindowTest::SetUp();
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display to show a window on";
  }
};

TEST_F(ProgressWindowOnDisplay, ShowsFollowsRefusesToCloseAndGoesOnQuit) {
  ASSERT_TRUE(WriteIcon(program_ + ".png"));
  Observed seen;
  seen.screenshot = SCREENSHOT_DIR "/progress-window.png";
  mkdir(SCREENSHOT_DIR, 0755);
  guint inspector = g_timeout_add(50, Inspect, &seen);

  EXPECT_EQ(RunProgressWindow(&seen.channel, program_.c_str(), true), 0);
  double hiddenAfter = Seconds() - seen.quitAt;
  g_source_remove(inspector);

  ASSERT_NE(seen.window, nullptr) << "the window never appeared";
  EXPECT_TRUE(seen.checked);
  EXPECT_TRUE(seen.visibleAfterDelete);
  EXPECT_FALSE(GTK_WIDGET_VISIBLE(GTK_WIDGET(seen.window)));
  // One 100 ms tick, with room for a slow machine.
  EXPECT_LT(hiddenAfter, 0.6) << "hidden " << hiddenAfter << " s after the quit request";
  printf("window hidden %.3f s after the quit request; screenshot %s\n", hiddenAfter,
         seen.screenshot.c_str());
}

TEST_F(ProgressWindowOnDisplay, NoIconFileMeansNoIcon) {
  Observed seen;
  guint inspector = g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        Observed *s = static_cast<Observed *>(data);
        if (!s->window) s->window = FindProgressWindow();
        if (s->window && !s->checked) {
          s->checked = true;
          EXPECT_EQ(gtk_window_get_icon(s->window), nullptr);
          QuitProgressUI(&s->channel);
        }
        return TRUE;
      },
      &seen);
  EXPECT_EQ(RunProgressWindow(&seen.channel, program_.c_str(), true), 0);
  g_source_remove(inspector);
  EXPECT_TRUE(seen.checked);
}

// Runs a command and returns what it printed.
std::string Output(const std::string &command) {
  std::string text;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

// Calls done every 100 ms until it holds or the seconds have passed;
// true when it held. What another process does reaches the X server in
// its own time, later still under emulation.
bool PollUntil(double seconds, const std::function<bool()> &done) {
  double deadline = Seconds() + seconds;
  for (;;) {
    if (done()) return true;
    if (Seconds() > deadline) return false;
    usleep(100000);
  }
}

// The display's window tree as xwininfo prints it; empty when it cannot.
std::string WindowTree() {
  std::string tree = Output("xwininfo -root -tree");
  return tree.find("Root window id: ") == std::string::npos ? "" : tree;
}

// The id of the window with this title in the tree, or empty.
std::string WindowIdByTitle(const std::string &tree, const std::string &title) {
  size_t at = tree.find("\"" + title + "\"");
  if (at == std::string::npos) return "";
  size_t start = tree.rfind("0x", at);
  if (start == std::string::npos) return "";
  return tree.substr(start, tree.find(' ', start) - start);
}

// The text after label up to the end of its line, or empty.
std::string LineAfter(const std::string &text, const std::string &label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// What X clients do not (yet) see of the progress dialog, one line for
// each thing, from the window's properties (xprop) and attributes
// (xwininfo); empty once all of it is there. The program names the
// window, gives it its type, icon and size hints and maps it in requests
// of their own after the window is made, and a client may look in
// between.
std::string MissingFromDialog(const std::string &properties, const std::string &attributes,
                              const std::string &title) {
  std::string missing;
  auto need = [&](bool seen, const char *what) {
    if (!seen) missing += std::string(what) + "\n";
  };
  need(properties.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DIALOG") !=
           std::string::npos,
       "dialog type");
  need(properties.find("WM_NAME(STRING) = \"" + title + "\"") != std::string::npos, "title");
  need(properties.find("_NET_WM_ICON(CARDINAL)") != std::string::npos, "icon");
  // Not resizable: the smallest and the largest size are the same.
  std::string smallest = LineAfter(properties, "program specified minimum size: ");
  need(!smallest.empty() && smallest == LineAfter(properties, "program specified maximum size: "),
       "one fixed size");
  need(attributes.find("Map State: IsViewable") != std::string::npos, "mapped and viewable");
  return missing;
}

// The real program, as any X client sees it. Its archive is a named pipe
// that the test holds closed, so the update waits, with its window up,
// until the test lets it go on (and fail: a pipe is no archive).
TEST_F(ProgressWindowOnDisplay, RealProgramWindowAsXClientsSeeIt) {
  if (system("command -v xwininfo >/dev/null && command -v xprop >/dev/null") != 0)
    GTEST_SKIP() << "xwininfo and xprop are not installed";
  std::string program = Path("bin/updater");
  ASSERT_EQ(mkdir(Path("bin").c_str(), 0755), 0);
  ASSERT_EQ(system(("cp '" UPDATER_PROGRAM "' '" + program + "'").c_str()), 0);
  // A title of its own: other tests may show windows on the same display.
  const std::string title = "Updating Device Tools " + std::to_string(getpid());
  WriteFile(program + ".ini", "[Strings]\nTitle=" + title + "\nInfo=Please wait.\n");
  ASSERT_TRUE(WriteIcon(program + ".png"));
  ASSERT_EQ(mkdir(Path("update").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("update/update.qar").c_str(), 0644), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), Path("update").c_str(), Path("app").c_str(),
          (char *)nullptr);
    _exit(127);
  }

  // Generous: the program starts its toolkit and waits half a second
  // before it shows the window, each far slower under emulation.
  const double kSeconds = 30;
  std::string id, properties, attributes, missing = "the window\n";
  PollUntil(kSeconds, [&] {
    if (id.empty()) id = WindowIdByTitle(WindowTree(), title);
    if (id.empty()) return false;
    properties = Output("xprop -id " + id);
    attributes = Output("xwininfo -id " + id);
    missing = MissingFromDialog(properties, attributes, title);
    return missing.empty();
  });
  EXPECT_EQ(missing, "") << "window titled \"" << title << "\", id " << id << "\n"
                         << properties << attributes;

  // Let the update go on: the pipe is no archive, the run fails and the
  // window goes with it.
  int fifo = open(Path("update/update.qar").c_str(), O_WRONLY);
  ASSERT_GE(fifo, 0);
  close(fifo);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(ReadFile(Path("update/update.status")), "failed: 6\n");
  // The server takes the window away once it notices that the program's
  // connection has closed.
  EXPECT_TRUE(PollUntil(kSeconds,
                        [&] {
                          std::string tree = WindowTree();
                          return !tree.empty() && tree.find(title) == std::string::npos;
                        }))
      << "the window is still there, or the tree cannot be read:\n"
      << WindowTree();
}

}  // namespace
