#pragma once
// The app://local/ resource scheme, independent of any web view: a request (a
// URL) goes in; a response (status 200, three headers, the whole file) or a
// failure (domain "Corvane", a code, a description) comes out. Interface files
// come from the web folder; "__media/<token>" and "__thumb/<token>" come from
// the media library and are looked up off the main thread. A web-view adapter
// forwards its start and stop callbacks here on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/queue.h"

namespace corvane::media {

struct SchemeResponse {
  std::string url;  // the request's URL
  int status = 200;
  std::string httpVersion = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

struct SchemeFailure {
  std::string domain = "Corvane";
  int code = 0;
  std::optional<std::string> description;
};

// One request as the web view hands it over. The handler calls exactly one of
// respond (response, data, finish) or fail, at most once, and never after the
// request has been stopped.
class SchemeTask {
 public:
  virtual ~SchemeTask() = default;
  virtual std::optional<std::string> url() const = 0;
  virtual void respond(SchemeResponse response) = 0;
  virtual void fail(SchemeFailure failure) = 0;
};

// "text/html" … "application/octet-stream", by lower-cased extension.
std::string_view contentTypeForExtension(std::string_view extension);

// The folders whose images app://local/__vault/<path> serves: the active notes
// folder first (nothing outside it is served), then where its pasted images
// go. Asked at each request (on the work queue), so a change of folder needs
// no restart; none, or no folders, serves nothing.
using NotesFolders = std::function<std::vector<std::filesystem::path>()>;

class WebSchemeHandler : public std::enable_shared_from_this<WebSchemeHandler> {
 public:
  // `mainQueue` is where start and stop arrive and where media answers are
  // delivered; it must outlive every request. `workQueue` runs media lookups
  // and thumbnail generation. A folder note's images come from `notesFolders`.
  static std::shared_ptr<WebSchemeHandler> create(std::filesystem::path root, TaskQueue& mainQueue,
                                                  std::shared_ptr<TaskQueue> workQueue,
                                                  NotesFolders notesFolders = {});
  // On the process's main queue, with a shared utility work queue.
  static std::shared_ptr<WebSchemeHandler> create(std::filesystem::path root, NotesFolders notesFolders = {});

  // Both on the main queue.
  void start(const std::shared_ptr<SchemeTask>& task);
  void stop(const std::shared_ptr<SchemeTask>& task);

  const std::filesystem::path& root() const { return root_; }
  // Media requests started and neither answered nor stopped.
  size_t liveTaskCount() const { return liveTasks_.size(); }

 private:
  WebSchemeHandler(std::filesystem::path root, TaskQueue& mainQueue, std::shared_ptr<TaskQueue> workQueue,
                   NotesFolders notesFolders);
  void startMediaRoute(const std::shared_ptr<SchemeTask>& task, const std::string& url, const std::string& rel);
  void finishMediaRoute(uint64_t id, const std::string& url, const std::string& rel,
                        std::optional<std::pair<std::filesystem::path, std::string>> served);

  const std::filesystem::path root_;
  TaskQueue& mainQueue_;
  std::shared_ptr<TaskQueue> workQueue_;
  const NotesFolders notesFolders_;
  // Live media tasks by a number of their own, so an answer can never reach a
  // different task that happens to reuse a stopped task's address.
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::shared_ptr<SchemeTask>> liveTasks_;
  std::unordered_map<const SchemeTask*, uint64_t> liveIds_;
};

// The file app://local/__vault/<rel> serves (`rel` percent-decoded) with the
// notes folders `folders` (as NotesFolders gives them): an image inside the
// first, links resolved, looked up in each in turn; none when there is no
// such image.
std::optional<std::filesystem::path> notesFolderImage(const std::vector<std::filesystem::path>& folders,
                                                      std::string_view rel);

// The bundle's resource folder: share/corvane beside the executable's bin/
// (core's executableResourceDirectory(); CORVANE_RESOURCE_DIR does not move it).
std::filesystem::path resourceDirectory();
// Its "web" subfolder, the root of the interface files.
std::filesystem::path webRootDirectory();

// `corvane-cli fetch URL [--out FILE]`: runs one request through the handler
// (a folder note's images from `notesFolders`) and prints the status line and
// headers, or the failure code and description (exit status 1). `args` are
// the arguments after "fetch".
int runFetchCommand(const std::vector<std::string>& args, NotesFolders notesFolders = {});

}  // namespace corvane::media
