// The single-instance hand-over: the first launch listens, a second one hands over its command line
// and working folder, the socket is private, a dead copy's socket and lock are taken over, a launch
// of another user is refused, a slow client keeps nobody out, and a launch never becomes a second
// running copy while the first holds the lock.
#include "shell/services/single_instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"

using namespace pravik::shell::single_instance;
namespace fs = std::filesystem;

namespace {
using pravik::testing::TempDir;

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Handover> got;
  Handler handler() {
    return [this](Handover h) {
      std::lock_guard lock(m);
      got.push_back(std::move(h));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
};
}  // namespace

TEST(SingleInstance, SecondLaunchHandsOverItsCommandLine) {
  TempDir dir;
  const auto sock = dir.path() / "instance";
  Inbox inbox;
  auto first = Instance::acquire(sock, {{"pravik"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ((*first)->role(), Instance::Role::primary);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = Instance::acquire(
      sock, {{"pravik", "--toggle-transcription", "--edit-recording", "a b.mp4"}, "/home/x"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ((*second)->role(), Instance::Role::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].argv,
            (std::vector<std::string>{"pravik", "--toggle-transcription", "--edit-recording", "a b.mp4"}));
  EXPECT_EQ(inbox.got[0].cwd, "/home/x");

  first->reset();
  EXPECT_FALSE(fs::exists(sock)) << "the socket goes with the running copy";
}

// The command's own hand-over, made before it loads anything else: one try, the launch's moment
// carried to the running copy; with nobody listening it answers false, so the command goes on to
// start the program itself.
TEST(SingleInstance, OneTryHandOverCarriesTheLaunchMoment) {
  TempDir dir;
  const auto sock = dir.path() / "instance";
  auto none = hand_over(sock, {{"pravik", "--toggle-transcription"}, "/", 42});
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_FALSE(*none);

  Inbox inbox;
  auto first = Instance::acquire(sock, {{"pravik"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.ok()) << first.message();
  auto handed = hand_over(sock, {{"pravik", "--toggle-transcription"}, "/home/x", 1234567890123});
  ASSERT_TRUE(handed.ok()) << handed.message();
  EXPECT_TRUE(*handed);
  auto plain = hand_over(sock, {{"pravik", "--cancel"}, "/", std::nullopt});
  ASSERT_TRUE(plain.ok() && *plain);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0].argv, (std::vector<std::string>{"pravik", "--toggle-transcription"}));
  EXPECT_EQ(inbox.got[0].launched_at_ns, std::optional<std::int64_t>(1234567890123));
  EXPECT_EQ(inbox.got[1].launched_at_ns, std::nullopt) << "a launch of an earlier version sends no moment";
}

// The hand-over's line: what a launch sends reads back the same, and a moment that is not a whole
// number makes the line no hand-over at all.
TEST(SingleInstance, HandOverLineReadsBackAndRefusesABadMoment) {
  const Handover h{{"pravik", "--edit-recording", "a \"b\".mp4"}, "/home/x", 99};
  auto back = read_handover(handover_line(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->argv, h.argv);
  EXPECT_EQ(back->cwd, h.cwd);
  EXPECT_EQ(back->launched_at_ns, h.launched_at_ns);
  const struct {
    const char* line;
    bool reads;
  } cases[] = {
      {R"({"argv":["pravik"],"cwd":"/"})", true},
      {R"({"argv":["pravik"],"cwd":"/","launched_at_ns":5})", true},
      {R"({"argv":["pravik"],"cwd":"/","launched_at_ns":"5"})", false},
      {R"({"argv":["pravik"],"cwd":"/","launched_at_ns":1.5})", false},
      {R"({"argv":["pravik"],"cwd":"/","launched_at_ns":null})", false},
      {R"({"argv":["pravik"]})", false},
      {R"({"argv":[1],"cwd":"/"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_handover(c.line).has_value(), c.reads) << c.line;
}

TEST(SingleInstance, TakesOverTheSocketOfACopyThatDied) {
  TempDir dir;
  const auto sock = dir.path() / "instance";
  // A socket file that nobody listens on any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  auto inst = Instance::acquire(sock, {{"pravik"}, "/"}, nullptr);
  ASSERT_TRUE(inst.ok()) << inst.message();
  EXPECT_EQ((*inst)->role(), Instance::Role::primary);
}

TEST(SingleInstance, LeavesAForeignFileAlone) {
  TempDir dir;
  const auto sock = dir.path() / "instance";
  {
    std::FILE* f = std::fopen(sock.c_str(), "w");
    std::fclose(f);
  }
  auto inst = Instance::acquire(sock, {{"pravik"}, "/"}, nullptr);
  EXPECT_FALSE(inst.ok());
  EXPECT_TRUE(fs::is_regular_file(sock));
}

TEST(SingleInstance, RefusesAPeerOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto sock = dir.path() / "instance";
  Inbox inbox;
  auto first = Instance::acquire(sock, {{"pravik"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.ok());
  // Open the socket to everyone for this test only, so that the kernel lets the stranger connect
  // and the peer check is what refuses it.
  ::chmod(sock.c_str(), 0666);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
    const char msg[] = "{\"argv\":[\"pravik\",\"--cancel\"],\"cwd\":\"/\"}\n";
    // The running copy may already have refused and closed the connection: no SIGPIPE for that.
    (void)!::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 1 : 0);  // 0: the running copy sent no receipt
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(inbox.wait_for(1, std::chrono::milliseconds(300)))
      << "a hand-over of another user reached the application";
}

TEST(SingleInstance, DefaultSocketLivesInTheRuntimeFolder) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto p = default_socket_path();
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->parent_path(), dir.path());
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_FALSE(default_socket_path().ok()) << "a folder others can write is not private";
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, ASlowClientDoesNotKeepASecondLaunchOut) {
  TempDir dir;
  const auto sock = dir.path() / "instance";
  Inbox inbox;
  auto first = Instance::acquire(sock, {{"pravik"}, "/"}, inbox.handler());
  ASSERT_TRUE(first.ok()) << first.message();

  // A same-user client that trickles one byte every 1.5 s, never finishing a line.
  int slow = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, sock.c_str());
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct Trickle {
    int fd;
    std::atomic<bool> stop{false};
    std::thread thread{[this] {
      while (!stop) {
        if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
        for (int i = 0; i < 15 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }};
    ~Trickle() {
      stop = true;
      thread.join();
      ::close(fd);
    }
  } trickle{slow};
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));  // the slow client is being served

  auto second = Instance::acquire(sock, {{"pravik", "--cancel"}, "/"}, nullptr);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ((*second)->role(), Instance::Role::handed_over) << "the second launch must reach the first";
  EXPECT_TRUE(inbox.wait_for(1));

  // The slow client is cut off at its deadline rather than served for ever.
  pollfd p{slow, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char b;
  EXPECT_LE(::recv(slow, &b, 1, MSG_DONTWAIT), 0);
}

TEST(SingleInstance, NeverBecomesASecondCopyWhileTheLockIsHeld) {
  TempDir dir;
  const auto sock = dir.path() / "instance";
  // A running copy that holds the instance but does not answer (hung, or still starting).
  int held = ::open(lock_path_for(sock).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto launch = Instance::acquire(sock, {{"pravik"}, "/"}, nullptr);
  ASSERT_TRUE(launch.ok()) << launch.message();
  EXPECT_EQ((*launch)->role(), Instance::Role::unreachable);
  EXPECT_FALSE(fs::exists(sock)) << "the launch must not listen in the running copy's place";
  ::close(held);
}

TEST(SingleInstance, TheLockGoesWithAProcessThatDies) {
  TempDir dir;
  const auto sock = dir.path() / "instance";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto inst = Instance::acquire(sock, {{"pravik"}, "/"}, nullptr);
    char r = inst.ok() && (*inst)->role() == Instance::Role::primary ? 1 : 0;
    (void)!::write(ready[1], &r, 1);
    ::pause();
    ::_exit(0);
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ASSERT_EQ(r, 1);
  ::kill(pid, SIGKILL);  // no destructor runs: the socket file stays behind
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto inst = Instance::acquire(sock, {{"pravik"}, "/"}, nullptr);
  ASSERT_TRUE(inst.ok()) << inst.message();
  EXPECT_EQ((*inst)->role(), Instance::Role::primary);
}
