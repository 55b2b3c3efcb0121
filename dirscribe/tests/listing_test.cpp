// What a listing holds: which entries become elements, their attributes in
// order for every option, a single file, and the values that do not fit
// in 32 bits.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dirscribe.h"
#include "test_support.h"

namespace {

class DirscribeListing : public TempDirTest {
 protected:
  // Size that the file system reports for a directory.
  off_t SizeOf(const std::string &path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_size;
  }
};

// The stamp as the document writes it: UTC, yyyymmddThhmmssZ.
std::string Stamp(time_t stamp) {
  struct tm utc;
  char text[32];
  gmtime_r(&stamp, &utc);
  strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// Makes a Unix socket named name in the directory dir. A socket address
// holds at most 107 bytes of path, fewer than a temporary directory's path
// may take, so a child binds the bare name from inside dir.
bool MakeSocket(const std::string &dir, const std::string &name) {
  int status = RunInChild(
      [&] {
        if (chdir(dir.c_str()) != 0) return 1;
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return 2;
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (name.size() >= sizeof(address.sun_path)) return 3;
        memcpy(address.sun_path, name.c_str(), name.size() + 1);
        int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
        close(fd);
        return bound == 0 ? 0 : 4;
      },
      false);
  struct stat st;
  return status == 0 && lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Files and directories become elements, under the name of any link that
// leads to them; special files, dangling links, "." and ".." never do,
// and hidden names only with -H.
TEST_F(DirscribeListing, OnlyFilesAndDirectoriesBecomeElements) {
  std::string d = Path("d");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  WriteFile(d + "/f", "hello");
  WriteFile(d + "/.hid", "");
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d + "/.hiddendir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(MakeSocket(d, "sock"));
  // A device node needs privileges that a container may withhold even
  // from root; the listing is checked with whatever could be made.
  (void)mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3));
  ASSERT_EQ(symlink("nowhere", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("sub", (d + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("f", (d + "/linkfile").c_str()), 0);
  ASSERT_EQ(symlink(".hid", (d + "/visible-link-to-hidden").c_str()), 0);
  std::string dirSize = std::to_string(SizeOf(d + "/sub"));

  std::vector<std::string> shown = {
      "  <file name=\"f\" size=\"5\" />",
      "  <file name=\"linkfile\" size=\"5\" />",
      "  <file name=\"visible-link-to-hidden\" size=\"0\" />",
      "  <folder name=\"linkdir\" size=\"" + dirSize + "\" />",
      "  <folder name=\"sub\" size=\"" + dirSize + "\" />",
  };
  Outcome plain = RunDirscribe({d});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.rfind(DocumentHead(), 0), 0u);
  ASSERT_FALSE(Lines(plain.out).empty());
  EXPECT_EQ(Lines(plain.out).back(), "</folder-listing>");
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(SortedEntries(plain.out), shown);
  EXPECT_EQ(Lines(plain.out).size(), 3 + shown.size() + 1) << plain.out;

  shown.push_back("  <file name=\".hid\" size=\"0\" />");
  shown.push_back("  <folder name=\".hiddendir\" size=\"" + dirSize + "\" />");
  std::sort(shown.begin(), shown.end());
  Outcome hidden = RunDirscribe({"-H", d});
  EXPECT_EQ(hidden.status, 0);
  EXPECT_EQ(SortedEntries(hidden.out), shown);
}

// However the directory is named, the document is the same, and no
// doubled slash or "./" reaches a name.
TEST_F(DirscribeListing, EveryFormOfTheDirectoryPathGivesTheSameDocument) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("d/inner").c_str(), 0755), 0);
  WriteFile(Path("d/f"), "abc");
  Outcome reference = RunDirscribe({"-tpog", "d"}, In(dir_));
  ASSERT_EQ(reference.status, 0);
  ASSERT_EQ(SortedEntries(reference.out).size(), 2u) << reference.out;
  for (const std::string &path :
       {std::string("d/"), std::string("./d"), std::string("d/."), std::string("d//"), Path("d")}) {
    SCOPED_TRACE(path);
    Outcome run = RunDirscribe({"-tpog", path}, In(dir_));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, reference.out);
  }
}

// Each option adds its attributes, always in the same order, whether the
// letters come together or apart. Times are UTC whatever the time zone;
// the "W" letters follow the file's bits and the "D" letters its
// directory's.
TEST_F(DirscribeListing, EachOptionAddsItsAttributesInAFixedOrder) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  WriteFile(Path("d/f"), "hello", 0642);
  ASSERT_EQ(chmod(Path("d").c_str(), 0730), 0);
  struct timespec stamps[2] = {{981173106, 0}, {1706745599, 0}};  // access, modification
  ASSERT_EQ(utimensat(AT_FDCWD, Path("d/f").c_str(), stamps, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(Path("d/f").c_str(), &st), 0);

  const std::string start = "  <file name=\"f\" size=\"5\"";
  const std::string times = " created=\"" + Stamp(st.st_ctim.tv_sec) +
                            "\" modified=\"20240131T235959Z\" accessed=\"20010203T040506Z\"";
  const std::string owner = " owner=\"" + std::to_string(st.st_uid) + "\"";
  const std::string group = " group=\"" + std::to_string(st.st_gid) + "\"";
  const std::string perms = " user-perm=\"RWD\" group-perm=\"RD\" other-perm=\"W\"";
  const std::string parent = "  <parent-folder />";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {start + " />"}},
      {{"-P"}, {parent, start + " />"}},
      {{"-H"}, {start + " />"}},
      {{"-t"}, {start + times + " />"}},
      {{"-p"}, {start + perms + " />"}},
      {{"-o"}, {start + owner + " />"}},
      {{"-g"}, {start + group + " />"}},
      {{"-tpog"}, {start + times + owner + group + perms + " />"}},
      {{"-g", "-o", "-p", "-t"}, {start + times + owner + group + perms + " />"}},
      {{"-HPgopt"}, {parent, start + times + owner + group + perms + " />"}},
  };
  for (const Case &c : cases) {
    std::string label;
    for (const std::string &option : c.options) label += option + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = c.options;
    args.push_back(Path("d"));
    Launch launch;
    launch.environment = {"TZ=XYZ-05:30"};
    Outcome run = RunDirscribe(args, launch);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Document(c.lines));
  }
}

// A path naming a file gives its one element; the "D" letters follow the
// directory that holds it, however the path is written.
TEST_F(DirscribeListing, SingleFileGetsTheDeleteLettersOfItsDirectory) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  WriteFile(Path("d/f"), "hello", 0642);
  WriteFile(Path("d/.hid"), "", 0600);
  ASSERT_EQ(symlink("f", Path("d/link").c_str()), 0);
  struct Case {
    mode_t directoryMode;
    std::string path;
    std::string perms;
  };
  const Case cases[] = {
      {0711, "d/f", "user-perm=\"RWD\" group-perm=\"R\" other-perm=\"W\""},
      {0733, "d/f", "user-perm=\"RWD\" group-perm=\"RD\" other-perm=\"WD\""},
      {0555, "d/f", "user-perm=\"RW\" group-perm=\"R\" other-perm=\"W\""},
      {0733, "./d/f", "user-perm=\"RWD\" group-perm=\"RD\" other-perm=\"WD\""},
      {0733, "d//f", "user-perm=\"RWD\" group-perm=\"RD\" other-perm=\"WD\""},
      {0733, Path("d/f"), "user-perm=\"RWD\" group-perm=\"RD\" other-perm=\"WD\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " in a directory of mode " + std::to_string(c.directoryMode));
    ASSERT_EQ(chmod(Path("d").c_str(), c.directoryMode), 0);
    Outcome run = RunDirscribe({"-p", c.path}, In(dir_));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, Document({"  <file name=\"f\" size=\"5\" " + c.perms + " />"}));
  }
  ASSERT_EQ(chmod(Path("d").c_str(), 0755), 0);

  // In the working directory, whose container is ".".
  Outcome bare = RunDirscribe({"-p", "f"}, In(Path("d")));
  EXPECT_EQ(bare.out, Document({"  <file name=\"f\" size=\"5\" user-perm=\"RWD\" "
                                "group-perm=\"R\" other-perm=\"W\" />"}));
  // A link to a file is that file under the link's name.
  Outcome link = RunDirscribe({"d/link"}, In(dir_));
  EXPECT_EQ(link.out, Document({"  <file name=\"link\" size=\"5\" />"}));
  // A hidden file alone is an empty listing, and no failure.
  Outcome hidden = RunDirscribe({"d/.hid"}, In(dir_));
  EXPECT_EQ(hidden.status, 0);
  EXPECT_EQ(hidden.out, Document({}));
  Outcome shown = RunDirscribe({"-H", "d/.hid"}, In(dir_));
  EXPECT_EQ(shown.out, Document({"  <file name=\".hid\" size=\"0\" />"}));
}

// Sizes are 64-bit on every target, ids print as signed 32-bit numbers.
TEST_F(DirscribeListing, LargeSizesAndIdsPrintTheirValues) {
  WriteFile(Path("big"), "");
  ASSERT_EQ(truncate(Path("big").c_str(), 3221225473LL), 0);  // 3 GiB and a byte, sparse
  Outcome big = RunDirscribe({Path("big")});
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.out, Document({"  <file name=\"big\" size=\"3221225473\" />"}));

  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file ids above 2147483647";
  WriteFile(Path("owned"), "");
  if (chown(Path("owned").c_str(), 3000000000u, 4000000000u) != 0)
    GTEST_SKIP() << "ids above 2147483647 cannot be given here: " << strerror(errno);
  Outcome ids = RunDirscribe({"-og", Path("owned")});
  EXPECT_EQ(ids.status, 0);
  EXPECT_EQ(ids.out, Document({"  <file name=\"owned\" size=\"0\" owner=\"-1294967296\" "
                               "group=\"-294967296\" />"}));
}

// A stamp that does not fit the 16 characters of the format leaves out
// its attribute and nothing else.
TEST_F(DirscribeListing, TimeThatCannotBeFormattedIsLeftOut) {
  WriteFile(Path("f"), "");
  struct timespec stamps[2] = {{253402300800, 0}, {1706745599, 0}};  // year 10000; 2024
  ASSERT_EQ(utimensat(AT_FDCWD, Path("f").c_str(), stamps, 0), 0);
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  if (st.st_atim.tv_sec != 253402300800)
    GTEST_SKIP() << "this file system cannot hold a time in the year 10000";
  Outcome run = RunDirscribe({"-t", Path("f")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, Document({"  <file name=\"f\" size=\"0\" created=\"" +
                               Stamp(st.st_ctim.tv_sec) + "\" modified=\"20240131T235959Z\" />"}));
}

// The routine called in-process: its results, and the two flags that only
// callers of the routine can set.
class DirscribeRoutine : public TempDirTest {
 protected:
  // Runs the routine into a memory stream and returns what it wrote.
  std::string List(const std::string &path, uint8_t flags, int *result) {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    EXPECT_NE(out, nullptr);
    if (!out) return "";
    *result = dirscribe(out, path.c_str(), flags);
    fclose(out);
    std::string written(text, size);
    free(text);
    return written;
  }
};

TEST_F(DirscribeRoutine, ResultsAndWhatIsWritten) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  WriteFile(Path("d/f"), "abc", 0644);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  // The test process keeps the C locale.
  const std::string codeset = nl_langinfo(CODESET);
  struct Case {
    std::string path;
    uint8_t flags;
    int result;
    std::string written;
  };
  const Case cases[] = {
      {Path("d"), 0, 0, Document({"  <file name=\"f\" size=\"3\" />"}, codeset)},
      {Path("d/f"), LIST_PARENT, 0,
       Document({"  <parent-folder />", "  <file name=\"f\" size=\"3\" />"}, codeset)},
      {Path("missing"), LIST_PARENT, -ENOTDIR, Document({"  <parent-folder />"}, codeset)},
      {Path("fifo"), 0, -ENOTDIR, Document({}, codeset)},
      {Path("d/../d"), LIST_PARENT, -EINVAL, ""},
      {"..", 0, -EINVAL, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    int result = 1;
    EXPECT_EQ(List(c.path, c.flags, &result), c.written);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(DirscribeRoutine, NoWriteAndNoDeleteTakeTheirLettersAway) {
  ASSERT_EQ(mkdir(Path("d").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("d").c_str(), 0777), 0);
  WriteFile(Path("d/f"), "", 0666);
  struct Case {
    uint8_t flags;
    const char *perms;
  };
  const Case cases[] = {
      {0, "user-perm=\"RWD\" group-perm=\"RWD\" other-perm=\"RWD\""},
      {LIST_NO_WRITE, "user-perm=\"RD\" group-perm=\"RD\" other-perm=\"RD\""},
      {LIST_NO_DELETE, "user-perm=\"RW\" group-perm=\"RW\" other-perm=\"RW\""},
      {LIST_NO_WRITE | LIST_NO_DELETE, "user-perm=\"R\" group-perm=\"R\" other-perm=\"R\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    for (const std::string &path : {Path("d"), Path("d/f")}) {
      int result = 1;
      std::string written = List(path, LIST_PERMS | LIST_OWNER | LIST_GROUP | c.flags, &result);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(SortedEntries(written).size(), 1u) << written;
      EXPECT_NE(written.find(std::string(c.perms) + " />"), std::string::npos) << written;
    }
  }
}

}  // namespace
