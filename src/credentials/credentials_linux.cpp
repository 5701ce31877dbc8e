// The credential store on Linux: the Secret Service of the session bus
// (gnome-keyring, KWallet and the like) through libsecret. Each target is one
// item of the default collection, found by its "target" attribute. Without a
// Secret Service on the bus the store is unsupported: secrets never go to a
// plain file instead.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>

#include "base/text.h"
#include "credentials/store.h"

namespace credentials::detail {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "MarvessaVA.TAVIKTracker.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

std::string messageOf(const GError* e) { return e != nullptr && e->message != nullptr ? e->message : "unknown error"; }

base::Error unsupported(const std::string& why) {
  return base::Error::WithCause(kUnsupported.Text() + ": " + why, kUnsupported);
}

// D-Bus texts must be valid UTF-8, and a NUL would cut the attribute short
// (so that two targets could meet in one item).
base::Status checkTarget(const std::string& target) {
  if (target.find('\0') != std::string::npos) return base::Fail("invalid credential target: it holds a NUL character");
  if (!base::ValidUTF8(target)) return base::Fail("invalid credential target: it is not valid UTF-8");
  return base::Ok();
}

bool callBool(GDBusConnection* bus, const char* method, GVariant* args, const char* type, GVariant** out,
              GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error);
  *out = reply;
  return reply != nullptr;
}

// Succeeds when a Secret Service runs on the session bus or the bus can
// start one; fails with kUnsupported when there is no session bus or no
// such service.
base::Status requireSecretService() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) return base::Fail(unsupported("no session bus (" + messageOf(error.get()) + ")"));
  GVariant* reply = nullptr;
  raw = nullptr;
  bool ok = callBool(bus, "NameHasOwner", g_variant_new("(s)", kSecretsName), "(b)", &reply, &raw);
  error.reset(raw);
  bool present = false;
  if (ok) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    present = owned;
  }
  if (!present) {
    raw = nullptr;
    if (callBool(bus, "ListActivatableNames", nullptr, "(as)", &reply, &raw)) {
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const gchar* name = nullptr;
      while (!present && g_variant_iter_next(names, "&s", &name)) present = g_strcmp0(name, kSecretsName) == 0;
      g_variant_iter_free(names);
      g_variant_unref(reply);
    }
    if (raw != nullptr) g_error_free(raw);
  }
  g_object_unref(bus);
  if (!present) return base::Fail(unsupported("no Secret Service on the session bus"));
  return base::Ok();
}

}  // namespace

base::Result<std::optional<std::string>> readSecret(const std::string& target) {
  TAVIK_RETURN_IF_ERROR(checkTarget(target));
  TAVIK_RETURN_IF_ERROR(requireSecretService());
  GError* raw = nullptr;
  ValuePtr value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "target", target.c_str(), nullptr));
  ErrorPtr error(raw);
  if (error) return base::Failf("read Secret Service credential: {}", messageOf(error.get()));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (bytes == nullptr || length == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::string(bytes, length));
}

base::Status writeSecret(const std::string& target, std::string_view secret) {
  TAVIK_RETURN_IF_ERROR(checkTarget(target));
  TAVIK_RETURN_IF_ERROR(requireSecretService());
  const std::string user(kUserName);
  const std::string label = "TAVIKTracker (" + target + ")";
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                  nullptr, &raw, "target", target.c_str(), "user", user.c_str(),
                                                  nullptr);
  ErrorPtr error(raw);
  if (!ok || error) return base::Failf("write Secret Service credential: {}", messageOf(error.get()));
  return base::Ok();
}

base::Status deleteSecret(const std::string& target) {
  TAVIK_RETURN_IF_ERROR(checkTarget(target));
  TAVIK_RETURN_IF_ERROR(requireSecretService());
  GError* raw = nullptr;
  // FALSE without an error means there was nothing to remove.
  (void)secret_password_clear_sync(schema(), nullptr, &raw, "target", target.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return base::Failf("delete Secret Service credential: {}", messageOf(error.get()));
  return base::Ok();
}

}  // namespace credentials::detail
