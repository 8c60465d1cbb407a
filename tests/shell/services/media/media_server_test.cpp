// The loopback media server with real sockets: what a media player asks (whole files, ranges, HEAD)
// is answered from the file, and every request without the token, for another host, for a name the
// resolver refuses, or that is no request it answers, gets nothing of the file. A player that takes
// nothing leaves the server answering the others.
#include "shell/services/media/media_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "shell/services/media/media_request.h"
#include "support/temp_dir.h"

namespace pravik::shell::media {
namespace {

int port_of(const std::string& origin) {
  return std::stoi(origin.substr(origin.rfind(':') + 1));
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `request` as it is and reads the whole answer (the server closes each connection).
std::string ask(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "no connection";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
  ::close(fd);
  return got;
}

std::string status_of(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}
std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 300000; ++i) content_ += char('a' + i % 26);
    std::ofstream(dir_.path() / "take.mp4", std::ios::binary) << content_;
    auto s = MediaServer::start([this](std::string_view name) -> Result<MediaFile> {
      if (name != "take.mp4") return make_error("not served");
      return MediaFile{dir_.path() / "take.mp4", "video/mp4"};
    });
    ASSERT_TRUE(s.ok()) << s.message();
    server_ = std::move(*s);
    port_ = port_of(server_->origin());
    const std::string url = server_->url_of("take.mp4");
    path_ = url.substr(server_->origin().size());
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  std::string get(const std::string& path, const std::string& headers = "",
                  const std::string& method = "GET") {
    return ask(port_, method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers + "\r\n");
  }

  pravik::testing::TempDir dir_{"media-server"};
  std::string content_;
  std::unique_ptr<MediaServer> server_;
  int port_ = 0;
  std::string path_, host_;
};

TEST_F(MediaServerTest, AnswersWholeFilesRangesAndHeads) {
  EXPECT_EQ(server_->origin().rfind("http://127.0.0.1:", 0), 0u);
  std::string a = get(path_);
  EXPECT_EQ(status_of(a), "HTTP/1.1 200 OK");
  EXPECT_NE(a.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_NE(a.find("Accept-Ranges: bytes\r\n"), std::string::npos);
  EXPECT_EQ(body_of(a), content_);
  // A query after the name changes nothing.
  EXPECT_EQ(body_of(get(path_ + "?t=3")), content_);

  const struct {
    const char* range;
    const char* status;
    const char* content_range;
    std::size_t first, length;
  } cases[] = {
      {"bytes=0-99", "206 Partial Content", "bytes 0-99/300000", 0, 100},
      {"bytes=299990-", "206 Partial Content", "bytes 299990-299999/300000", 299990, 10},
      {"bytes=-5", "206 Partial Content", "bytes 299995-299999/300000", 299995, 5},
      {"bytes=1000-999999", "206 Partial Content", "bytes 1000-299999/300000", 1000, 299000},
      {"bytes=300000-", "416 Range Not Satisfiable", "bytes */300000", 0, 0},
  };
  for (const auto& c : cases) {
    a = get(path_, std::string("Range: ") + c.range + "\r\n");
    EXPECT_EQ(status_of(a), std::string("HTTP/1.1 ") + c.status) << c.range;
    EXPECT_NE(a.find(std::string("Content-Range: ") + c.content_range + "\r\n"), std::string::npos)
        << c.range;
    EXPECT_EQ(body_of(a), content_.substr(c.first, c.length)) << c.range;
  }
  a = get(path_, "Range: bytes=10-19\r\n", "HEAD");
  EXPECT_EQ(status_of(a), "HTTP/1.1 206 Partial Content");
  EXPECT_NE(a.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(body_of(a), "");
}

TEST_F(MediaServerTest, GivesNothingOfTheFileWithoutTheTokenOrTheRightHostOrName) {
  const std::string token_dir = path_.substr(0, path_.rfind('/') + 1);
  const std::string other_token = "/" + std::string(64, '0') + "/take.mp4";
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"no token", "GET /take.mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "403 Forbidden"},
      {"another token", "GET " + other_token + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "403 Forbidden"},
      {"the token alone", "GET " + token_dir + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "403 Forbidden"},
      {"another host (a name that leads here)",
       "GET " + path_ + " HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) + "\r\n\r\n",
       "403 Forbidden"},
      {"no host", "GET " + path_ + " HTTP/1.1\r\n\r\n", "403 Forbidden"},
      {"two hosts", "GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nHost: " + host_ + "\r\n\r\n",
       "400 Bad Request"},
      {"a name the resolver refuses",
       "GET " + token_dir + "other.mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "404 Not Found"},
      {"a climb out of the name", "GET " + token_dir + "../take.mp4 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n",
       "404 Not Found"},
      {"another method", "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n", "400 Bad Request"},
      {"a malformed line", "GET " + path_ + "\r\nHost: " + host_ + "\r\n\r\n", "400 Bad Request"},
      {"a head past the limit",
       "GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nX: " + std::string(kMaxRequestHead, 'x') +
           "\r\n\r\n",
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    const std::string a = ask(port_, c.request);
    EXPECT_EQ(status_of(a), std::string("HTTP/1.1 ") + c.status) << c.what;
    EXPECT_EQ(a.find(content_.substr(0, 50)), std::string::npos) << c.what;
  }
}

// Players that hold their connections without reading (a paused video) do not keep the server from
// answering a new one.
TEST_F(MediaServerTest, PlayersThatStopReadingLeaveRoomForOthers) {
  // A file larger than the sockets' buffers, so that every answer waits on its reader.
  std::string big(8 << 20, 'z');
  std::ofstream(dir_.path() / "take.mp4", std::ios::binary | std::ios::trunc) << big;
  std::vector<int> idle;
  for (int i = 0; i < kMaxConnections + 4; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const std::string r = "GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    (void)::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  const std::string a = get(path_, "Range: bytes=0-9\r\n");
  EXPECT_EQ(status_of(a), "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(body_of(a), "zzzzzzzzzz");
  for (int fd : idle) ::close(fd);
}

TEST(MediaRequest, ReadsTheRequestLineAndTheHeadersItUses) {
  auto r = parse_media_request(
      "GET /t/a%20b.mp4 HTTP/1.1\r\nhost: 127.0.0.1:9\r\nRANGE:  bytes=1-2 \r\nX-Other: y");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_FALSE(r->head_only);
  EXPECT_EQ(r->target, "/t/a%20b.mp4");
  EXPECT_EQ(r->host, "127.0.0.1:9");
  EXPECT_EQ(r->range, "bytes=1-2");
  for (const char* bad : {"", "GET", "GET /a", "GET /a HTTP/2", "GET a HTTP/1.1", "GET /a b HTTP/1.1",
                          "DELETE /a HTTP/1.1", "GET /a HTTP/1.1\r\nNoColon", "GET /a HTTP/1.1\r\n: v",
                          "GET /a HTTP/1.1\r\nRange: a\r\nRange: b", "GET /a HTTP/1.1\r\nHost: a\x01"})
    EXPECT_FALSE(parse_media_request(bad).ok()) << bad;
}

}  // namespace
}  // namespace pravik::shell::media
