// A server on 127.0.0.1 that plays files to the web view's media player, which reads web, file and
// blob addresses but not the page scheme: without it a recording would be read whole into a blob
// before it played. It answers GET and HEAD of "/<token>/<name>" with the part of the file a Range
// header asks for. The token, drawn at random when the server starts, keeps the other programs and
// pages of this machine out; the Host header must name the server itself, so a page of another site
// whose name leads to 127.0.0.1 is refused too; and `resolve` decides which names are served.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::shell::media {

struct MediaFile {
  std::filesystem::path file;  // opened without following links: the resolver gives the real path
  std::string mime;
};
// The file a name (the rest of the path after the token, as sent) stands for, or why it is refused.
using MediaResolver = std::function<Result<MediaFile>(std::string_view name)>;

// Connections answered at once; a further one lets the oldest go.
inline constexpr int kMaxConnections = 32;

class MediaServer {
 public:
  // Listens on a free port of 127.0.0.1; each connection is answered on a thread of its own.
  static Result<std::unique_ptr<MediaServer>> start(MediaResolver resolve);
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;
  // Stops listening; a connection still being answered ends on its own.
  ~MediaServer();

  // "http://127.0.0.1:<port>", for the pages' content rules.
  const std::string& origin() const { return origin_; }
  // The address of `name` (percent-encoded by the caller).
  std::string url_of(std::string_view name) const;

  struct State;

 private:
  MediaServer() = default;
  std::shared_ptr<State> state_;
  std::string origin_;
  int listener_ = -1;
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace pravik::shell::media
