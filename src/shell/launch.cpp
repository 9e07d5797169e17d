/*
 * Implements the launch side of the program: it reads the command line into a LaunchRequest, turns
 * that request into a one-line text command and back, and carries that line over a Unix stream
 * socket. The running copy calls ControlServer::listen once, then acceptOne for each incoming
 * connection and answer to reply and close it. A new launch sends requestLine's text through
 * sendToRunningCopy, and the receiver decodes it with parseRequestLine. Each exchange is one
 * newline-terminated line in each direction.
 */
#include "shell/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/url.h"

namespace corvane::shell {
namespace {

// ASCII lowercasing. The cast to unsigned char keeps negative chars away from tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct UrlParts {
  std::string scheme, authority, path, query;
};

std::optional<UrlParts> splitUrl(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts p;
  p.scheme = lower(url.substr(0, colon));
  for (char c : p.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f) return std::nullopt;
  return p;
}

// ok is false when the path plus its terminating NUL would not fit in sun_path. In that case addr
// carries no path and must not be used.
sockaddr_un socketAddress(const std::filesystem::path& path, bool& ok) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  ok = s.size() < sizeof(addr.sun_path);
  if (ok) std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Returns a connected blocking descriptor, or -1. listen uses it to probe for a live copy, and
// sendToRunningCopy uses it to reach that copy.
int connectTo(const std::filesystem::path& path) {
  bool ok = false;
  sockaddr_un addr = socketAddress(path, ok);
  if (!ok) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops until everything is sent. MSG_NOSIGNAL turns a closed peer into an error return instead of
// a SIGPIPE that would end the process. EINTR retries; a zero-byte send or any other error returns
// false.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to a newline or end of stream, waiting at most timeoutMs in total.
std::optional<std::string> readLine(int fd, int timeoutMs) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Once 64 KiB has been gathered without a newline, the loop ends and nullopt is returned.
  while (line.size() < 64 * 1024) {
    // The time left is recomputed on each pass, so EINTR retries and partial reads all share one
    // deadline.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // At end of stream or on an error, text received so far without a newline still counts as the
    // line. If nothing was received, the result is nullopt.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    line.append(buf, static_cast<size_t>(n));
    auto nl = line.find('\n');
    // Anything after the first newline is discarded: each connection carries one line.
    if (nl != std::string::npos) return line.substr(0, nl);
  }
  return std::nullopt;
}

bool isCommandHotkey(std::string_view name) {
  for (const char* known : kCommandHotkeys)
    if (name == known) return true;
  return false;
}

}  // namespace

// The last action option wins, so "--clip --toggle" gives Toggle, and no arguments at all give
// Run. The phase check runs after the loop, so "--down" may come before or after "--hotkey NAME".
Result<LaunchRequest> parseLaunchArguments(const std::vector<std::string>& args) {
  LaunchRequest req;
  bool phaseGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--hotkey") {
      if (i + 1 >= args.size()) return fail("--hotkey needs a name: shortlist, clip, action or followup");
      const auto& name = args[++i];
      if (!isCommandHotkey(name)) return fail("unknown hotkey: " + name + " (shortlist, clip, action or followup)");
      req.action = LaunchAction::Hotkey;
      req.hotkey = name;
    } else if (a == "--down" || a == "--up") {
      req.phase = a == "--down" ? HotkeyPhase::Down : HotkeyPhase::Up;
      phaseGiven = true;
    } else if (a == "--clip") {
      req.action = LaunchAction::Clip;
    } else if (a == "--toggle") {
      req.action = LaunchAction::Toggle;
    } else if (a == "--new-note") {
      req.action = LaunchAction::NewNote;
    } else if (a == "--settings") {
      req.action = LaunchAction::Settings;
    } else if (a == "--help" || a == "-h") {
      req.action = LaunchAction::Help;
    } else if (a == "--version") {
      req.action = LaunchAction::Version;
    } else if (!a.empty() && a[0] == '-') {
      return fail("unknown option: " + a);
    } else if (lower(a.substr(0, 9)) == "corvane:/") {
      req.action = LaunchAction::OpenUrl;
      req.url = a;
    } else {
      // Desktop environments may pass other files or URLs; they are not ours.
      return fail("not a corvane:// URL: " + a);
    }
  }
  // Also fails when a later action option overrode --hotkey, for example "--hotkey clip --down
  // --toggle".
  if (phaseGiven && req.action != LaunchAction::Hotkey) return fail("--down and --up go with --hotkey NAME");
  return req;
}

// Run, Help and Version all become "quit", and parseRequestLine reads "quit" back as Run. Help and
// Version therefore do not survive the round trip.
std::string requestLine(const LaunchRequest& request) {
  switch (request.action) {
    case LaunchAction::Toggle: return "toggle";
    case LaunchAction::NewNote: return "new-note";
    case LaunchAction::Settings: return "settings";
    case LaunchAction::OpenUrl: return "url " + request.url;
    case LaunchAction::Clip: return "clip";
    case LaunchAction::Hotkey:
      return "hotkey " + request.hotkey +
             (request.phase == HotkeyPhase::Down ? " down" : request.phase == HotkeyPhase::Up ? " up" : " tap");
    case LaunchAction::Run:
    case LaunchAction::Help:
    case LaunchAction::Version: return "quit";
  }
  return "quit";
}

std::optional<LaunchRequest> parseRequestLine(std::string_view line) {
  // A trailing carriage return is stripped so that CRLF senders are accepted too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == "quit") return LaunchRequest{.action = LaunchAction::Run};
  if (line == "toggle") return LaunchRequest{.action = LaunchAction::Toggle};
  if (line == "new-note") return LaunchRequest{.action = LaunchAction::NewNote};
  if (line == "settings") return LaunchRequest{.action = LaunchAction::Settings};
  if (line == "clip") return LaunchRequest{.action = LaunchAction::Clip};
  // The name must be in kCommandHotkeys, and the phase is compared as a whole word, so "hotkey
  // clip down x" is rejected.
  if (line.substr(0, 7) == "hotkey ") {
    auto rest = line.substr(7);
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string name(rest.substr(0, space));
    auto phase = rest.substr(space + 1);
    if (!isCommandHotkey(name)) return std::nullopt;
    LaunchRequest req{LaunchAction::Hotkey, {}, name};
    if (phase == "down") req.phase = HotkeyPhase::Down;
    else if (phase == "up") req.phase = HotkeyPhase::Up;
    else if (phase != "tap") return std::nullopt;
    return req;
  }
  if (line.substr(0, 4) == "url ")
    return LaunchRequest{.action = LaunchAction::OpenUrl, .url = std::string(line.substr(4))};
  return std::nullopt;
}

bool isAuthUrl(std::string_view url) {
  auto p = splitUrl(url);
  if (!p || p->scheme != "corvane") return false;
  // No user, password or port: the authority is the bare host.
  if (p->authority.find_first_of("@:") != std::string::npos) return false;
  return lower(p->authority) == "auth";
}

std::optional<std::string> emailSignInLink(std::string_view url) {
  if (!isAuthUrl(url)) return std::nullopt;
  auto p = splitUrl(url);
  // The path must be exactly "/email"; "/email/" or "/Email" give nullopt.
  if (p->path != "/email") return std::nullopt;
  // The first "link" item wins. A "link" with no value, or no "link" item at all, gives an empty
  // string.
  for (auto& [name, value] : queryItems(p->query))
    if (name == "link") return value.value_or(std::string());
  return std::string();
}

// Fixed key order, no whitespace, and literal true/false values.
std::string permissionText(bool accessibility, bool inputMonitoring, bool notes) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return std::string("{\"accessibility\":") + b(accessibility) + ",\"inputMonitoring\":" + b(inputMonitoring) +
         ",\"notes\":" + b(notes) + "}";
}

// XDG_RUNTIME_DIR is used only when it is set, non-empty and names an existing directory.
// Otherwise the socket goes under /tmp/corvane-<uid>, whose ownership listen checks.
std::filesystem::path controlSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  if (runtime && *runtime && std::filesystem::is_directory(runtime))
    dir = std::filesystem::path(runtime) / "corvane";
  else
    dir = std::filesystem::path("/tmp") / ("corvane-" + std::to_string(::getuid()));
  return dir / "control.sock";
}

// fd_ is set only after a successful bind and listen, so only the copy that created the socket
// file removes it.
ControlServer::~ControlServer() {
  if (fd_ >= 0) {
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

// lstat makes a symlinked folder fail the check, and the folder is then limited to its owner. A
// probe connect that succeeds means a live copy; otherwise a leftover socket file is removed so
// bind can reuse the name. The listening socket is non-blocking, so acceptOne returns nullopt
// rather than waiting when no connection is pending, and the socket file itself is set to 0600.
Result<std::unique_ptr<ControlServer>> ControlServer::listen(const std::filesystem::path& path) {
  std::error_code ec;
  auto dir = path.parent_path();
  std::filesystem::create_directories(dir, ec);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("control socket folder is not ours: " + dir.string());
  ::chmod(dir.c_str(), 0700);
  int probe = connectTo(path);
  if (probe >= 0) {
    ::close(probe);
    return fail("another copy is running");
  }
  std::filesystem::remove(path, ec);
  bool ok = false;
  sockaddr_un addr = socketAddress(path, ok);
  if (!ok) return fail("control socket path too long: " + path.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return fail("control socket: " + why);
  }
  ::chmod(path.c_str(), 0600);
  auto server = std::unique_ptr<ControlServer>(new ControlServer);
  server->fd_ = fd;
  server->path_ = path;
  return server;
}

std::optional<std::pair<int, std::string>> ControlServer::acceptOne() {
  // No SOCK_NONBLOCK is passed here, so the connection is blocking; readLine still bounds the wait
  // with poll. Returns nullopt when nothing is pending.
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return std::nullopt;
  // Only our own user may drive this copy.
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the credentials of the process that connected.
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(c);
    return std::nullopt;
  }
  // The client gets one second to send its line; a silent or slow client is dropped.
  auto line = readLine(c, 1000);
  if (!line) {
    ::close(c);
    return std::nullopt;
  }
  // The caller now owns the connection and must finish it with answer().
  return std::make_pair(c, *line);
}

void ControlServer::answer(int connection, std::string_view reply) {
  // The send result is ignored; the connection is closed either way.
  writeAll(connection, std::string(reply) + "\n");
  ::close(connection);
}

Result<std::string> sendToRunningCopy(const std::filesystem::path& path, std::string_view line, int timeoutMs,
                                      int* peerPid) {
  int fd = connectTo(path);
  if (fd < 0) return fail("no running copy");
  if (peerPid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    *peerPid = (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) ? cred.pid : 0;
  }
  if (!writeAll(fd, std::string(line) + "\n")) {
    ::close(fd);
    return fail("the running copy closed the connection");
  }
  // timeoutMs limits only the wait for the reply; connecting and sending are not counted.
  auto reply = readLine(fd, timeoutMs);
  ::close(fd);
  if (!reply) return fail("the running copy did not answer");
  return *reply;
}

}  // namespace corvane::shell
