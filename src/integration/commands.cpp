#include "integration/commands.h"

#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "integration/login_item.h"
#include "integration/updates.h"
#include "platform/owner_auth.h"
#include "records/settings.h"
#include "records/settings_services.h"

namespace corvane::integration {
namespace {

namespace fs = std::filesystem;
using bridge::CommandResult;
using bridge::HandlerGroup;

// As posix_spawnp looks: relative folders of PATH count too.
bool onPathReal(const std::string& name) {
  const char* path = std::getenv("PATH");
  return path && findOnPath(path, name, {.anyFolder = true, .anyExecutable = true});
}

bool flag(const Json& args, const char* name, bool fallback) {
  auto it = args.is_object() ? args.find(name) : args.end();
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

DesktopActions systemDesktopActions(std::shared_ptr<platform::ChildCollector> children) {
  // Collected once it exits, so no zombie is left.
  auto launch = [children = std::move(children)](const std::vector<std::string>& argv) {
    (void)platform::launchDetached(argv, *children);
  };
  return {launch, onPathReal};
}

std::optional<std::vector<std::string>> accessibilityPanelCommand(const DesktopActions& d) {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string session = desktop ? desktop : "";
  const bool kde = session.find("KDE") != std::string::npos;
  if (kde && d.onPath("systemsettings")) return std::vector<std::string>{"systemsettings", "kcm_access"};
  if (d.onPath("gnome-control-center")) return std::vector<std::string>{"gnome-control-center", "universal-access"};
  if (d.onPath("cinnamon-settings")) return std::vector<std::string>{"cinnamon-settings", "universal-access"};
  if (d.onPath("systemsettings")) return std::vector<std::string>{"systemsettings", "kcm_access"};
  return std::nullopt;
}

void installIntegrationCommands(bridge::Router& router, std::shared_ptr<UpdateService> updateService,
                                std::shared_ptr<platform::OwnerAuthenticator> ownerAuth,
                                std::shared_ptr<const DesktopActions> desktop,
                                std::shared_ptr<records::SettingsStore> settings,
                                records::SettingsServicesHub& settingsServices) {
  settingsServices.update([desktop](records::SettingsServices& s) {
    s.launchAtLogin = [] { return LoginItem().enabled(); };
    // Folders open in the desktop's file manager.
    s.revealInFileViewer = [desktop](const std::filesystem::path& folder) {
      const auto& d = *desktop;
      if (d.launch && d.onPath && d.onPath("xdg-open")) d.launch({"xdg-open", folder.string()});
    };
  });

  const auto updates = HandlerGroup::WindowAndUpdates;
  router.add(updates, "get_update_status", [updateService](const Json&) -> CommandResult {
    return bridge::replyJson(updateService->status().toJson());
  });
  router.add(updates, "get_update_history", [updateService](const Json&) -> CommandResult {
    auto entries = updateService->history();
    if (!entries) return fail(entries.error());
    return bridge::replyJson(*entries);
  });
  router.add(updates, "check_for_updates", [updateService](const Json&) -> CommandResult {
    auto& service = *updateService;
    // Where checks run in the background (the desktop), the finding comes as a notice.
    if (service.checkNow()) return bridge::replyNull();
    // Otherwise (the command-line front end) the check runs here and its
    // finding is the answer: {"upToDate":true} or the newer release.
    auto found = service.check();
    if (!found) return fail(found.error());
    Json out = Json::object();
    out["upToDate"] = !found->has_value();
    if (*found) {
      out["version"] = (*found)->version;
      out["title"] = (*found)->title;
      out["link"] = (*found)->link;
    }
    return bridge::replyJson(out);
  });
  router.add(updates, "set_auto_update_checks", [updateService](const Json& args) -> CommandResult {
    updateService->setAutomaticChecks(flag(args, "on", true));
    return bridge::replyNull();
  });

  router.add(HandlerGroup::Settings, "set_launch_at_login", [](const Json& args) -> CommandResult {
    auto done = LoginItem().set(flag(args, "on", false));
    if (!done) return fail(done.error());
    return bridge::replyNull();
  });

  // The lock may only be switched on where a password can be checked; claimed
  // ahead of the plain settings write so an unusable lock is never stored.
  router.add(HandlerGroup::Capture, "set_biometric_unlock", [ownerAuth, settings](const Json& args) -> CommandResult {
    auto it = args.is_object() ? args.find("on") : args.end();
    if (it == args.end()) return fail("missing argument");
    if (!it->is_boolean()) return fail("invalid on");
    const bool on = it->get<bool>();
    if (on) {
      if (!ownerAuth) return fail(std::string(platform::kLockUnavailable));
      if (auto ok = ownerAuth->available(); !ok) return fail(ok.error());
    }
    auto saved = settings->update([&](records::Settings& s) { s.requireBiometricUnlock = on; });
    if (!saved) return fail(saved.error());
    return bridge::replyNull();
  });

  const auto permissions = HandlerGroup::Capture;
  // Linux has no accessibility grant to ask for: the desktop's accessibility
  // panel is opened where one exists.
  router.add(permissions, "open_accessibility_settings", [desktop](const Json&) -> CommandResult {
    if (auto panel = accessibilityPanelCommand(*desktop)) desktop->launch(*panel);
    return bridge::replyNull();
  });
  // Neither input monitoring nor automation is a permission on Linux.
  router.add(permissions, "open_input_monitoring_settings", [](const Json&) { return bridge::replyNull(); });
  router.add(permissions, "open_automation_settings", [](const Json&) { return bridge::replyNull(); });
  // Asking the notification server who it is starts it when it is activatable;
  // there is no grant to wait for, and the answer is not needed.
  router.add(permissions, "request_notification_access", [desktop](const Json&) -> CommandResult {
    const auto& d = *desktop;
    if (d.onPath("gdbus"))
      d.launch({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.GetServerInformation"});
    return bridge::replyNull();
  });
}

}  // namespace corvane::integration
