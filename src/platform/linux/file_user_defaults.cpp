#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "platform/user_defaults.h"

namespace corvane::platform {

namespace {
class FileUserDefaults final : public UserDefaults {
 public:
  std::optional<Json> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    Json all = load();
    if (auto* v = member(all, key)) return *v;
    return std::nullopt;
  }
  Result<void> set(std::string_view key, Json value) override {
    std::lock_guard lock(mutex_);
    Json all = load();
    all[std::string(key)] = std::move(value);
    return save(all);
  }
  Result<void> remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    Json all = load();
    all.erase(std::string(key));
    return save(all);
  }

 private:
  // Read on every access: the file is tiny and another process may change it.
  // A file that cannot be decoded is moved aside before the next write could
  // replace it, and reported.
  static Json load() {
    const fs::path file = configDirectory() / "defaults.json";
    auto text = readFileLimited(file, 1 << 20);
    if (!text && text.error() != "file too large") return Json::object();
    if (text) {
      auto parsed = parseJson(*text);
      if (parsed && parsed->is_object()) return std::move(*parsed);
    }
    // Earlier copies stay (.corrupt.2 …): a second damage must not erase the first.
    auto aside = moveAsideCorrupt(file);
    if (aside) ::chmod(aside->c_str(), 0600);
    reportDamagedUserDefaults(aside ? "defaults.json could not be decoded; kept as " + aside->filename().string()
                                    : "defaults.json could not be decoded nor moved aside: " + aside.error());
    return Json::object();
  }
  static Result<void> save(const Json& all) {
    CORVANE_TRY(ensureDirectory(configDirectory(), 0700));
    return writeFileAtomic(configDirectory() / "defaults.json", dumpPretty(all) + "\n", 0600);
  }
  // One lock for the one file: the app's services, the account service and
  // the note store's choice each read it through their own instance, and a
  // change is a read, an edit and a rewrite that must not interleave.
  inline static std::mutex mutex_;
};
}  // namespace

std::shared_ptr<UserDefaults> makeFileUserDefaults() { return std::make_shared<FileUserDefaults>(); }

}  // namespace corvane::platform
