#include "platform/keychain.h"

#include "platform/keychain_errors.h"

#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace morvel::platform {
namespace {

// Matched by attributes only, so the schema's own name never locks items out.
const SecretSchema* morvel_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.morvel.GenericPassword";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// A call that takes longer than this is a failing keychain, not a slow one:
// start-up must not stall on a keychain that stopped answering.
constexpr int kCallTimeoutMs = 10000;

// GLib would otherwise fall back to autolaunching a bus (dbus-launch), which
// can hang or leave a stray daemon; only a bus we are told about is used.
bool session_bus_named() {
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  std::string socket = std::string(runtime) + "/bus";
  return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Errors that mean nobody provides a keychain on this bus.
bool no_provider(const GError* e) {
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

KeychainFailure failure_from(GError* e, bool unavailable) {
  std::string text = (e && e->message) ? e->message : "the keychain failed";
  if (e) g_error_free(e);
  return KeychainFailure{Error(text), unavailable};
}

KeychainFailure call_failure(GError* e) { return failure_from(e, e && no_provider(e)); }

}  // namespace

bool keychain_unreachable(const GError* e) {
  if (!e) return false;
  if (no_provider(e)) return true;
  // The named bus is not there at all: nothing behind it can hold a secret.
  return e->domain == G_IO_ERROR &&
         (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CONNECTION_REFUSED);
}

namespace {

struct Service {
  SecretService* service = nullptr;
  ~Service() {
    if (service) g_object_unref(service);
  }
};

// The shared Secret Service proxy. Only a missing bus or a bus with no
// keychain service means there is no keychain to ask; any other failure (a
// bus that does not answer in time, a refusal) is the keychain failing, and
// must never pass for "no keychain": the library key may be in it.
KeychainResult<void> connect(Service& out) {
  if (!session_bus_named()) {
    return std::unexpected(KeychainFailure{Error("there is no session bus"), true});
  }
  GError* error = nullptr;
  out.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!out.service) {
    const bool unreachable = keychain_unreachable(error);
    return std::unexpected(failure_from(error, unreachable));
  }
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(out.service), kCallTimeoutMs);
  // A session bus that goes away must end keychain use, not the process.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(out.service)), FALSE);
  return {};
}

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& account)
      : table(secret_attributes_build(morvel_schema(), "service", kKeychainService, "account",
                                      account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

class SecretServiceKeychain final : public KeychainBackend {
 public:
  KeychainResult<std::optional<std::vector<uint8_t>>> read(const std::string& account) override {
    Service s;
    if (auto c = connect(s); !c) return std::unexpected(std::move(c.error()));
    Attributes attrs(account);
    GError* error = nullptr;
    // Locked items are listed too, so that a locked keyring holding the item
    // reads as a failure and never as "no such item".
    GList* items = secret_service_search_sync(s.service, morvel_schema(), attrs.table,
                                              SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return std::unexpected(call_failure(error));
    SecretItem* unlocked = nullptr;
    bool locked = false;
    for (GList* l = items; l; l = l->next) {
      SecretItem* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
      } else if (!unlocked) {
        unlocked = item;
      }
    }
    KeychainResult<std::optional<std::vector<uint8_t>>> result = std::optional<std::vector<uint8_t>>();
    if (unlocked) {
      result = load(unlocked);
    } else if (locked) {
      result = std::unexpected(KeychainFailure{Error("the keyring holding the item is locked"), false});
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  KeychainResult<void> keep(const std::string& account, std::span<const uint8_t> bytes) override {
    Service s;
    if (auto c = connect(s); !c) return std::unexpected(std::move(c.error()));
    Attributes attrs(account);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                          static_cast<gssize>(bytes.size()), "application/octet-stream");
    std::string label = std::string(kKeychainService) + ": " + account;
    GError* error = nullptr;
    gboolean ok = secret_service_store_sync(s.service, morvel_schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (!ok) return std::unexpected(call_failure(error));
    return {};
  }

  KeychainResult<void> forget(const std::string& account) override {
    Service s;
    // A keychain that cannot be reached may still hold the item: forgetting
    // it has not happened.
    if (auto c = connect(s); !c) return std::unexpected(std::move(c.error()));
    Attributes attrs(account);
    GError* error = nullptr;
    secret_service_clear_sync(s.service, morvel_schema(), attrs.table, nullptr, &error);
    if (error) return std::unexpected(call_failure(error));
    return {};
  }

 private:
  static KeychainResult<std::optional<std::vector<uint8_t>>> load(SecretItem* item) {
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      return std::unexpected(call_failure(error));
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return std::unexpected(KeychainFailure{Error("the keychain gave no data for the item"), false});
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(data),
                               reinterpret_cast<const uint8_t*>(data) + length);
    secret_value_unref(value);
    return std::optional<std::vector<uint8_t>>(std::move(bytes));
  }
};

}  // namespace

std::shared_ptr<KeychainBackend> system_keychain() { return std::make_shared<SecretServiceKeychain>(); }

}  // namespace morvel::platform
