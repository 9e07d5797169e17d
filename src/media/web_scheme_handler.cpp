#include "media/web_scheme_handler.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/files.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/url.h"
#include "media/note_images.h"

namespace corvane::media {

namespace fs = std::filesystem;

namespace {

// Interface files are small; anything this big in the web folder is not one.
constexpr size_t kMaxInterfaceFileBytes = 256u << 20;

struct ParsedURL {
  std::string scheme;
  bool hasAuthority = false;
  bool hasUserInfo = false;
  bool hasPort = false;
  std::string host;
  std::string path;  // still percent-encoded
};

ParsedURL parseURL(std::string_view url) {
  ParsedURL p;
  size_t colon = url.find(':');
  size_t firstDelimiter = url.find_first_of("/?#");
  if (colon == std::string_view::npos || colon == 0 || colon > firstDelimiter) {
    p.path = std::string(url.substr(0, url.find_first_of("?#")));
    return p;
  }
  p.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (startsWith(rest, "//")) {
    p.hasAuthority = true;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos) p.hasUserInfo = true;
    size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
      p.hasPort = true;
      authority = authority.substr(0, portColon);
    }
    p.host = std::string(authority);
  }
  // Query and fragment are dropped; only the path is served.
  p.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return p;
}

// For example "Photo.JPG" gives "jpg", and a file with no extension gives "".
std::string lowerExtensionOf(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return toLowerAscii(ext);
}

// Status and HTTP version keep their defaults (200, HTTP/1.1); the charset is appended to every
// content type, images included.
SchemeResponse makeResponse(const std::string& url, const fs::path& served, std::string bytes) {
  SchemeResponse r;
  r.url = url;
  r.headers = {
      {"Content-Type", std::string(contentTypeForExtension(lowerExtensionOf(served))) + "; charset=utf-8"},
      {"Access-Control-Allow-Origin", "app://local"},
      {"Cache-Control", "no-cache"},
  };
  r.body = std::move(bytes);
  return r;
}

SchemeFailure failure(int code, std::optional<std::string> description = std::nullopt) {
  SchemeFailure f;
  f.code = code;
  f.description = std::move(description);
  return f;
}

// True when every component of `base` begins `file`.
bool isWithin(const fs::path& file, const fs::path& base) {
  // Compares whole components, so base "/r/web" rejects "/r/webx/a", which a string-prefix test
  // would accept. ".." is compared literally, so both paths must already be canonical.
  auto f = file.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++f) {
    if (b->empty()) continue;  // trailing separator
    if (f == file.end() || *f != *b) return false;
  }
  return true;
}

// Each call builds a new queue: sharedWorkQueue keeps one for the process, and runFetchCommand
// makes its own.
std::shared_ptr<TaskQueue> makeWorkQueue() {
  // Workers use the crypto library (temporary-file names). Initialised here
  // first, its exit-time clean-up runs after the workers have been joined, so
  // their per-thread state is released rather than leaked.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  return std::make_shared<ConcurrentQueue>("com.corvane.scheme", 4);
}

std::shared_ptr<TaskQueue> sharedWorkQueue() {
  // A function-local static, created once on first use and then shared by every handler built
  // through the short create.
  static auto queue = makeWorkQueue();
  return queue;
}

}  // namespace

// Looked up in each folder in turn ("![[x.png]]" names a file of the
// attachment folder by its name alone).
std::optional<fs::path> notesFolderImage(const std::vector<fs::path>& dirs, std::string_view rel) {
  // Absolute paths and any ".." component are refused before the filesystem is touched. Only
  // extensions that the type table maps to "image/" pass, so "note.md" (text/markdown) or an
  // unknown extension is refused.
  if (dirs.empty() || rel.empty() || rel.front() == '/') return std::nullopt;
  const fs::path relative(rel);
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  if (!startsWith(contentTypeForExtension(lowerExtensionOf(relative)), "image/")) return std::nullopt;
  std::error_code ec;
  // Every candidate, including one found through a later folder, must resolve inside the canonical
  // first folder. A link leading out, or an attachment folder outside the notes folder, therefore
  // serves nothing. A lookup error just moves on to the next folder.
  const fs::path root = fs::canonical(dirs.front(), ec);
  if (ec) return std::nullopt;
  for (const fs::path& dir : dirs) {
    fs::path file = fs::canonical(dir / relative, ec);
    if (ec || !isWithin(file, root) || !fs::is_regular_file(file, ec)) continue;
    return file;
  }
  return std::nullopt;
}


// Matching ignores case and takes the first hit in a linear scan; an unknown extension gives
// application/octet-stream.
std::string_view contentTypeForExtension(std::string_view extension) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html"},   {"css", "text/css"},        {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"md", "text/markdown"},
      {"svg", "image/svg+xml"}, {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},  {"gif", "image/gif"},        {"webp", "image/webp"},
      {"heic", "image/heic"},  {"woff2", "font/woff2"},     {"woff", "font/woff"},
      {"ttf", "font/ttf"},     {"otf", "font/otf"},
  };
  std::string lower = toLowerAscii(extension);
  for (const auto& [ext, type] : table) {
    if (lower == ext) return type;
  }
  return "application/octet-stream";
}

// Private: weak_from_this in startMediaRoute needs the object owned by a shared_ptr, so create is
// the only way to build one.
WebSchemeHandler::WebSchemeHandler(fs::path root, TaskQueue& mainQueue, std::shared_ptr<TaskQueue> workQueue,
                                   NotesFolders notesFolders)
    : root_(std::move(root)),
      mainQueue_(mainQueue),
      workQueue_(std::move(workQueue)),
      notesFolders_(std::move(notesFolders)) {}

std::shared_ptr<WebSchemeHandler> WebSchemeHandler::create(fs::path root, TaskQueue& mainQueue,
                                                           std::shared_ptr<TaskQueue> workQueue,
                                                           NotesFolders notesFolders) {
  return std::shared_ptr<WebSchemeHandler>(
      new WebSchemeHandler(std::move(root), mainQueue, std::move(workQueue), std::move(notesFolders)));
}

std::shared_ptr<WebSchemeHandler> WebSchemeHandler::create(fs::path root, NotesFolders notesFolders) {
  return create(std::move(root), mainQueue(), sharedWorkQueue(), std::move(notesFolders));
}

void WebSchemeHandler::start(const std::shared_ptr<SchemeTask>& task) {
  // 1. The URL.
  std::optional<std::string> url = task->url();
  // A missing or empty URL fails with 400 before any parsing.
  if (!url || url->empty()) return task->fail(failure(400));

  // 2. Exactly the local origin.
  ParsedURL parsed = parseURL(*url);
  // Scheme and host are compared lower-cased.
  if (toLowerAscii(parsed.scheme) != "app" || !parsed.hasAuthority || toLowerAscii(parsed.host) != "local" ||
      parsed.hasUserInfo || parsed.hasPort)
    return task->fail(failure(403, "untrusted app origin"));

  // 3. and 4. The decoded path, relative.
  std::optional<std::string> path = percentDecodeStrict(parsed.path);
  // When percentDecodeStrict gives nothing, the request fails with 400.
  if (!path) return task->fail(failure(400));
  if (path->empty() || *path == "/") *path = "/index.html";
  // Every leading slash is removed, so "//a.css" gives "a.css". A path of several slashes only
  // gives "", because the not-found position is clamped to the size.
  std::string rel = path->substr(std::min(path->find_first_not_of('/'), path->size()));

  // 5. Media and thumbnails.
  if (startsWith(rel, "__thumb/") || startsWith(rel, "__media/") || startsWith(rel, "__vault/"))
    return startMediaRoute(task, *url, rel);

  // 6. Interface files, answered at once.
  std::error_code ec;
  // weakly_canonical resolves "..", links and a missing tail. "../x" therefore lands outside base
  // and gets 403, while a missing file only fails later at the read.
  fs::path base = fs::weakly_canonical(root_, ec);
  if (ec) return task->fail(failure(404, "not found: " + rel));
  fs::path file = fs::weakly_canonical(root_ / rel, ec);
  if (ec) return task->fail(failure(404, "not found: " + rel));
  if (!isWithin(file, base)) return task->fail(failure(403, "forbidden: " + rel));
  // Reads of more than 256 MiB, and reads that fail, answer 404. This route answers synchronously
  // on the calling thread.
  auto bytes = readFileLimited(file, kMaxInterfaceFileBytes);
  if (!bytes) return task->fail(failure(404, "not found: " + rel));
  task->respond(makeResponse(*url, file, std::move(*bytes)));
}

// Tasks that were never recorded (interface files) or were already answered are ignored. Removing
// both entries is enough: the worker still finishes, but finishMediaRoute then finds no id.
void WebSchemeHandler::stop(const std::shared_ptr<SchemeTask>& task) {
  auto it = liveIds_.find(task.get());
  if (it == liveIds_.end()) return;
  liveTasks_.erase(it->second);
  liveIds_.erase(it);
}

void WebSchemeHandler::startMediaRoute(const std::shared_ptr<SchemeTask>& task, const std::string& url,
                                       const std::string& rel) {
  // Ids start at 1 and only grow, so a number is never given to two tasks.
  uint64_t id = nextId_++;
  // A task started twice keeps only its latest request.
  if (auto old = liveIds_.find(task.get()); old != liveIds_.end()) liveTasks_.erase(old->second);
  liveTasks_[id] = task;
  liveIds_[task.get()] = id;

  // The handler is captured weakly, so if it is gone when the lookup ends no call is made. The
  // main queue is a raw pointer because the header requires it to outlive every request.
  std::weak_ptr<WebSchemeHandler> weak = weak_from_this();
  TaskQueue* main = &mainQueue_;
  // The worker gets copies of url, rel and the folder getter, so it reads no handler member.
  workQueue_->post([weak, main, id, url, rel, notesFolders = notesFolders_] {
    bool thumbnail = startsWith(rel, "__thumb/");
    bool notesFolder = startsWith(rel, "__vault/");
    // All three route prefixes are eight characters long, so "__thumb/abc" gives token "abc".
    std::string token = rel.substr(8);
    // The folder getter is called on the worker, and only for "__vault"; an empty getter gives no
    // folders, so notesFolderImage refuses.
    const auto folders = notesFolder && notesFolders ? notesFolders() : std::vector<fs::path>{};
    std::optional<fs::path> file = notesFolder ? notesFolderImage(folders, token)
                                   : thumbnail ? thumbnailFile(token)
                                               : mediaFile(token);
    // The path is kept beside the bytes so the response's content type follows the file actually
    // served. Notes-folder images are capped at kMaxImageBytes, while media and thumbnails are
    // read without a limit.
    std::optional<std::pair<fs::path, std::string>> served;
    if (file) {
      // Opened without following links: the entry checked is the one read.
      if (auto bytes = readRegularFile(*file, notesFolder ? kMaxImageBytes : SIZE_MAX, false))
        served.emplace(*file, std::move(*bytes));
    }
    // mutable lets the captured result be moved on into finishMediaRoute.
    main->post([weak, id, url, rel, served = std::move(served)]() mutable {
      if (auto self = weak.lock()) self->finishMediaRoute(id, url, rel, std::move(served));
    });
  });
}

void WebSchemeHandler::finishMediaRoute(uint64_t id, const std::string& url, const std::string& rel,
                                        std::optional<std::pair<fs::path, std::string>> served) {
  auto it = liveTasks_.find(id);
  if (it == liveTasks_.end()) return;  // stopped meanwhile: never answered
  std::shared_ptr<SchemeTask> task = std::move(it->second);
  liveTasks_.erase(it);
  // The reverse entry is erased only while it still maps to this id.
  if (auto byTask = liveIds_.find(task.get()); byTask != liveIds_.end() && byTask->second == id)
    liveIds_.erase(byTask);
  // A lookup that found nothing and a failed read both end here as 404.
  if (!served) return task->fail(failure(404, "no media: " + rel));
  task->respond(makeResponse(url, served->first, std::move(served->second)));
}

// ---- locations

fs::path resourceDirectory() { return executableResourceDirectory(); }

fs::path webRootDirectory() { return resourceDirectory() / "web"; }

// ---- corvane-cli fetch

namespace {

// Records one answer. When start answers synchronously, waiting_ is still false and nothing quits;
// otherwise the answer stops the main.run in runFetchCommand.
class FetchTask final : public SchemeTask {
 public:
  explicit FetchTask(std::string url) : url_(std::move(url)) {}
  std::optional<std::string> url() const override { return url_; }
  void respond(SchemeResponse response) override {
    response_ = std::move(response);
    if (waiting_) mainQueue().quit();
  }
  void fail(SchemeFailure failure) override {
    failure_ = std::move(failure);
    if (waiting_) mainQueue().quit();
  }
  bool answered() const { return response_ || failure_; }

  std::string url_;
  bool waiting_ = false;  // the main queue runs until the answer comes
  std::optional<SchemeResponse> response_;
  std::optional<SchemeFailure> failure_;
};

}  // namespace

// Takes exactly one argument not starting with "--", plus an optional "--out FILE". A second URL,
// an unknown flag, or "--out" without a value clears the URL and prints usage with status 2.
int runFetchCommand(const std::vector<std::string>& args, NotesFolders notesFolders) {
  std::optional<std::string> url, out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (!url && !startsWith(arg, "--")) {
      url = std::string(arg);
    } else {
      url.reset();
      break;
    }
  }
  if (!url) {
    std::fprintf(stderr, "usage: corvane-cli fetch URL [--out FILE]\n");
    return 2;
  }
  MainQueue& main = mainQueue();
  // Bound before start, because media answers are posted to this queue.
  main.bindToCurrentThread();
  // A work queue of this call's own, joined before the command returns.
  auto handler = WebSchemeHandler::create(webRootDirectory(), main, makeWorkQueue(), std::move(notesFolders));
  auto task = std::make_shared<FetchTask>(*url);
  handler->start(task);
  // Interface files and early failures are answered inside start; the queue runs only while an
  // answer is pending.
  if (!task->answered()) {
    task->waiting_ = true;
    main.run();
  }

  if (task->failure_) {
    const SchemeFailure& f = *task->failure_;
    std::printf("%s error %d%s%s\n", f.domain.c_str(), f.code, f.description ? ": " : "",
                f.description ? f.description->c_str() : "");
    return 1;
  }
  const SchemeResponse& r = *task->response_;
  // For example "HTTP/1.1 200 OK", followed by the headers in sending order; the body itself is
  // never printed.
  std::printf("%s %d OK\n", r.httpVersion.c_str(), r.status);
  for (const auto& [name, value] : r.headers) std::printf("%s: %s\n", name.c_str(), value.c_str());
  if (out) {
    // Written with mode 0600 only when "--out" was given; a write error gives status 1 after the
    // headers are already printed.
    auto written = writeFileAtomic(*out, r.body, 0600);
    if (!written) {
      std::fprintf(stderr, "cannot write %s: %s\n", out->c_str(), written.message().c_str());
      return 1;
    }
    std::fprintf(stderr, "wrote %zu bytes to %s\n", r.body.size(), out->c_str());
  }
  return 0;
}

}  // namespace corvane::media
