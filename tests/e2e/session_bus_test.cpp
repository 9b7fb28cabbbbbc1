// The private session bus the desktop tests put their compositors on: started as the desktop's
// user, reachable from the tests' own process, and gone when stopped.
#include "session_bus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The tests declare this before their bus, so it is destroyed after the bus and the socket's
// directory outlasts the daemon. path() stays empty when no directory could be made.
class runtime_directory {
  public:
    runtime_directory() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array rather
        // than a pointer to a literal.
        char pattern[] = "/tmp/palcycle-bus-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~runtime_directory() {
        std::error_code error;
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::filesystem::remove_all(path_, error);
    }
    runtime_directory(const runtime_directory &) = delete;
    runtime_directory &operator=(const runtime_directory &) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Root hands the bus to nobody, as the compositor tests do; anyone else runs it as themselves.
std::optional<e2e::account> bus_user(const std::string &runtime_dir) {
    if (getuid() != 0) {
        return std::nullopt;
    }
    std::optional<e2e::account> nobody = e2e::account_named("nobody");
    // mkdtemp left the directory to root with mode 0700, where a daemon running as nobody could
    // not create its socket; the ownership has to change before the bus starts.
    if (nobody && chown(runtime_dir.c_str(), nobody->uid, nobody->gid) == 0) {
        chmod(runtime_dir.c_str(), 0700);
        return nobody;
    }
    return std::nullopt;
}

// Asks the bus which user owns its own name, which is the uid of the daemon itself. A failed call
// gives (uid_t)-1, so the same helper also shows that a connection is dead.
uid_t owner_of_bus(sd_bus *bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    uint32_t uid = 0;
    const char *unique = nullptr;
    sd_bus_get_unique_name(bus, &unique);
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixUser", &error,
                                     &reply, "s", "org.freedesktop.DBus");
    if (r >= 0) {
        sd_bus_message_read(reply, "u", &uid);
    }
    // Both calls accept what a failed request leaves behind, a null reply or an unset error, so
    // one clean-up serves both outcomes.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r >= 0 ? static_cast<uid_t>(uid) : static_cast<uid_t>(-1);
}

TEST(SessionBus, RunsAsTheDesktopUserAndLetsTheTestsIn) {
    const runtime_directory dir;
    ASSERT_FALSE(dir.path().empty());
    const std::optional<e2e::account> as = bus_user(dir.path());
    e2e::session_bus bus(as, dir.path());
    ASSERT_EQ(bus.problem(), "");
    EXPECT_EQ(bus.address(), "unix:path=" + dir.path() + "/bus");

    std::string why;
    const e2e::bus_connection connection = bus.connect(&why);
    ASSERT_TRUE(connection) << why;
    EXPECT_EQ(owner_of_bus(connection.get()), as ? as->uid : getuid());

    // A second client, as a compositor and the tests are, each with its own name.
    const e2e::bus_connection other = bus.connect(&why);
    ASSERT_TRUE(other) << why;
    const char *first = nullptr;
    const char *second = nullptr;
    sd_bus_get_unique_name(connection.get(), &first);
    sd_bus_get_unique_name(other.get(), &second);
    EXPECT_STRNE(first, second);
}

TEST(SessionBus, StoppedBusDropsItsClientsAndTakesNoMore) {
    const runtime_directory dir;
    e2e::session_bus bus(bus_user(dir.path()), dir.path());
    ASSERT_EQ(bus.problem(), "");
    std::string why;
    const e2e::bus_connection connection = bus.connect(&why);
    ASSERT_TRUE(connection) << why;
    // Read before stop(), because pid() answers -1 once there is no daemon, and kill() takes -1 to
    // mean every process it may signal.
    const pid_t daemon = bus.pid();
    bus.stop();

    // Signal 0 delivers nothing and just looks the PID up. A zombie would still be found, so -1
    // also shows that the daemon was reaped.
    EXPECT_EQ(kill(daemon, 0), -1) << "dbus-daemon still runs";
    EXPECT_EQ(owner_of_bus(connection.get()), static_cast<uid_t>(-1));
    EXPECT_FALSE(bus.connect(&why));
}

}  // namespace
