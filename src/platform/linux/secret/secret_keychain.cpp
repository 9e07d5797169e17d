/*
 * Stores account secrets in the desktop keyring through libsecret and uses another Keychain
 * whenever the keyring fails. Every secret is filed under one schema with a single "account"
 * string attribute. Reads try the keyring first and go to the fallback on an error or when nothing
 * is stored. Writes go to the keyring and then remove the fallback's copy, or go to the fallback
 * if storing fails. Removes clear both, and makeSecretServiceKeychain is the only way to build
 * one.
 */
#include "platform/linux/secret/secret_keychain.h"

#include <libsecret/secret.h>

#include <string>

namespace corvane::platform {
namespace {

const SecretSchema* schema() {
  // Built once on first use. The nullptr-named entry ends the attribute list.
  static const SecretSchema s = {
      "com.corvane.credentials",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(std::shared_ptr<Keychain> fallback) : fallback_(std::move(fallback)) {}

  Result<std::optional<std::string>> read(std::string_view account) override {
    std::string name(account);
    GError* error = nullptr;
    // The attribute arguments are name/value pairs ended by nullptr. The account is copied into
    // name because a string_view need not end in a NUL.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return fallback_->read(account);
    }
    // A lookup that finds nothing also goes to the fallback, so a secret held only there is still
    // read.
    if (!secret) return fallback_->read(account);
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Result<void> write(std::string_view account, std::string_view secret) override {
    std::string name(account), value(secret);
    std::string label = "Corvane " + name;
    GError* error = nullptr;
    // Stored in the default collection, labelled with the account name after a fixed prefix.
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "account", name.c_str(), nullptr);
    if (error || !stored) {
      if (error) g_error_free(error);
      // If storing fails the secret goes to the fallback instead, so the write succeeds whenever
      // the fallback accepts it.
      return fallback_->write(account, secret);
    }
    // The keyring holds it now; a stale copy in the file must not outlive it.
    // Platform code has no log: a copy left behind is removed by the next write
    // or sign-out, and the keyring's answer is the one read first.
    (void)fallback_->remove(account);
    return {};
  }

  Result<void> remove(std::string_view account) override {
    std::string name(account);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "account", name.c_str(), nullptr);
    if (error) g_error_free(error);
    // A keyring error is freed and not reported. The result returned is the fallback's.
    return fallback_->remove(account);
  }

 private:
  std::shared_ptr<Keychain> fallback_;
};

}  // namespace

std::shared_ptr<Keychain> makeSecretServiceKeychain(std::shared_ptr<Keychain> fallback) {
  return std::make_shared<SecretServiceKeychain>(std::move(fallback));
}

}  // namespace corvane::platform
