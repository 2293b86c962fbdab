/*
 * Tests the system keychain and how its errors are sorted into "no keychain here" versus "keychain
 * failed". Some cases run in this process with the bus address removed or pointed at nothing, and
 * expect every call to fail as unavailable. Others run this same binary again as a child under
 * dbus-run-session, with a private home, data folder and runtime folder. MORVEL_KEYCHAIN_CHILD
 * picks which KeychainChild case the child runs, and each of those cases skips itself unless the
 * variable names its mode. The parent passes only if the child exits with 0 and its log shows that
 * case's OK line.
 */
#include "platform/keychain.h"
#include "platform/keychain_errors.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace morvel::platform {
namespace {

using morvel::testing::TempDir;

// Sets a variable (or unsets it with nullptr) for one scope.
class Env {
 public:
  // The old value is saved first so the destructor can put it back, or unset the variable if it
  // had none.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Env() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Zero bytes and 0xff in the middle show that items travel as opaque bytes, not as C strings.
const std::vector<uint8_t> kBytes{0, 1, 2, 0, 0xff, 'k'};

// Every operation must fail with unavailable set; a failed ASSERT leaves this helper at once and
// skips the later checks.
void expect_unavailable(KeychainBackend& keychain) {
  auto read = keychain.read("morvel-test");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().unavailable) << read.error().error.text();
  auto kept = keychain.keep("morvel-test", kBytes);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().unavailable) << kept.error().error.text();
  // What cannot be reached cannot be forgotten either: the item may be there.
  auto forgotten = keychain.forget("morvel-test");
  ASSERT_FALSE(forgotten);
  EXPECT_TRUE(forgotten.error().unavailable) << forgotten.error().error.text();
}

TEST(SystemKeychain, WithoutASessionBusItIsUnavailableAtOnce) {
  TempDir dir;
  Env bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // An empty runtime folder means no bus socket can be found there either, so a bus the machine
  // has running cannot be reached.
  Env runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  auto keychain = system_keychain();
  expect_unavailable(*keychain);
  EXPECT_EQ(keychain->read("x").error().error.text(), "there is no session bus");
}

TEST(SystemKeychain, ABusThatIsGoneIsUnavailable) {
  TempDir dir;
  // The address names a socket file that is never created, so a bus is configured but cannot be
  // connected to.
  std::string address = "unix:path=" + dir.file("no-bus");
  Env bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
  expect_unavailable(*system_keychain());
}

TEST(SystemKeychain, OnlyAMissingBusOrServiceCountsAsNoKeychain) {
  struct Case {
    GQuark domain;
    int code;
    bool unreachable;
  };
  const Case cases[] = {
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, true},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, true},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, true},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, true},
      // A keychain that is there but does not answer may hold the key.
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, false},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, false},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT, false},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, false},
      {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, false},
  };
  for (const Case& c : cases) {
    // Only the domain and code count; the message is the same for every case.
    GError* e = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(keychain_unreachable(e), c.unreachable) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(e);
  }
  // A null error is never taken for a missing keychain.
  EXPECT_FALSE(keychain_unreachable(nullptr));
}

bool have(const char* program) {
  // command -v exits with 0 only when the program is found, so any other status counts as absent.
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string self_path() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the length it returns builds the string; on failure
  // the path is empty.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Runs this test binary's child cases under a private session bus of its
// own, with a private home so no keyring of the machine is touched.
int run_under_bus(const TempDir& dir, const std::string& mode, const std::string& bus_args,
                  const std::string& before) {
  // The child's $0 is this binary's path, so sh runs `before` first and then execs the binary,
  // filtered to the child cases; timeout bounds the whole run at 60 seconds, and all output goes
  // to child.log.
  std::string command = "env MORVEL_KEYCHAIN_CHILD=" + mode + " HOME=" + dir.file("home") +
                        " XDG_DATA_HOME=" + dir.file("data") + " XDG_RUNTIME_DIR=" + dir.path().string() +
                        " timeout 60 dbus-run-session " + bus_args + " -- sh -c '" + before +
                        "exec \"$0\" --gtest_filter=KeychainChild.*' " + self_path() + " >" +
                        dir.file("child.log") + " 2>&1";
  int status = std::system(command.c_str());
  // A child ended by a signal gives -1, which never matches the expected 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string log_of(const TempDir& dir) {
  std::ifstream in(dir.file("child.log"));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SystemKeychain, RoundTripsWithARealKeyring) {
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no keyring daemon here";
  TempDir dir;
  // The daemon reads the password from standard input, so the new private keyring is unlocked with
  // no prompt.
  std::string start = "printf morvel | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; ";
  EXPECT_EQ(run_under_bus(dir, "real", "", start), 0) << log_of(dir);
  // Exit status 0 alone would also pass if the child case skipped, so the log must show that the
  // case ran and passed.
  EXPECT_NE(log_of(dir).find("[       OK ] KeychainChild.RealKeyring"), std::string::npos) << log_of(dir);
}

TEST(SystemKeychain, ABusWithoutAKeyringServiceIsUnavailable) {
  if (!have("dbus-run-session")) GTEST_SKIP() << "no session bus program here";
  TempDir dir;
  // The bus listens in the temp folder and allows everything, but names no service folders, so
  // nothing on it can provide the Secret Service.
  std::ofstream(dir.file("session.conf"))
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir="
      << dir.path().string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
         "</busconfig>\n";
  EXPECT_EQ(run_under_bus(dir, "no-provider", "--config-file=" + dir.file("session.conf"), ""), 0) << log_of(dir);
  EXPECT_NE(log_of(dir).find("[       OK ] KeychainChild.NoProvider"), std::string::npos) << log_of(dir);
}

// Locks the keyring that new items go to, as a screen lock would.
bool lock_default_keyring() {
  GError* error = nullptr;
  // SECRET_SERVICE_NONE skips opening a session and loading collections; neither is needed to
  // lock.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) return false;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection) {
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, so any count above zero means the default
    // collection is now locked.
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    g_list_free(objects);
    g_object_unref(collection);
  }
  // Only one of the calls above can have set the error, because a failed lookup skips the lock.
  if (error) g_error_free(error);
  g_object_unref(service);
  return locked;
}

// The cases below run only inside the buses started above.
bool child(const char* mode) {
  const char* m = getenv("MORVEL_KEYCHAIN_CHILD");
  return m && std::string(m) == mode;
}

TEST(KeychainChild, RealKeyring) {
  if (!child("real")) GTEST_SKIP() << "runs under its own bus";
  auto keychain = system_keychain();
  auto none = keychain->read("morvel-test");
  // A fresh keyring must answer an absent item with success and nothing, not with a failure.
  ASSERT_TRUE(none) << none.error().error.text();
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(keychain->keep("morvel-test", kBytes));
  EXPECT_EQ(keychain->read("morvel-test").value(), kBytes);
  std::vector<uint8_t> other(32, 0x5a);
  // The second keep has a different length (32 bytes against 6), so a partial overwrite would show
  // up.
  ASSERT_TRUE(keychain->keep("morvel-test", other));
  EXPECT_EQ(keychain->read("morvel-test").value(), other);
  EXPECT_EQ(keychain->read("morvel-other").value(), std::nullopt);
  ASSERT_TRUE(keychain->forget("morvel-test"));
  EXPECT_EQ(keychain->read("morvel-test").value(), std::nullopt);
  // Forgetting an item that is already gone still succeeds.
  EXPECT_TRUE(keychain->forget("morvel-test"));

  // A locked keyring that holds the item must not read as "no such item":
  // the vault would make a new library key over the one it cannot see.
  ASSERT_TRUE(keychain->keep("morvel-test", kBytes));
  ASSERT_TRUE(lock_default_keyring());
  auto locked = keychain->read("morvel-test");
  ASSERT_FALSE(locked);
  // A locked keyring is reachable, so the failure must not say unavailable.
  EXPECT_FALSE(locked.error().unavailable);
  EXPECT_EQ(locked.error().error.text(), "the keyring holding the item is locked");
  // An item the keyring never held still reads as absent while it is locked.
  EXPECT_EQ(keychain->read("morvel-other").value(), std::nullopt);
  // Nobody can answer an unlock prompt here: the keep fails, and promptly.
  EXPECT_FALSE(keychain->keep("morvel-test", kBytes));
}

TEST(KeychainChild, NoProvider) {
  if (!child("no-provider")) GTEST_SKIP() << "runs under its own bus";
  expect_unavailable(*system_keychain());
}

}  // namespace
}  // namespace morvel::platform
