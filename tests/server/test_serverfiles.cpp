/*
 * Checks that PrepareServerFiles provisions an installation from the manager's executable path. It
 * copies the shipped configuration template and database into place only where no copy exists yet,
 * makes the data folder, lets a failing step pass without stopping the rest, and gives the copies
 * modes that follow their folders. The ServerFiles fixture builds each installation under a
 * temporary root and hands PrepareServerFiles an AppPaths for a manager placed in a chosen
 * subfolder. Two further tests check SystemFirstStart: its wait for a listening loopback port, and
 * that its settings request goes through the transport it was given.
 */
#include "server/FirstStart.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace trel;
using namespace trel::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An installation: <dir>/Srv/ with the manager in Srv/bin/.
class ServerFiles : public ::testing::Test
{
protected:
    // The trailing slash lets folder names be appended directly, so root() + "bin" gives
    // <dir>/Srv/bin.
    std::string root() const { return dir.file("Srv/"); }
    // The folder is created so the manager's path lies in a real directory; no executable is
    // written there, only its path is handed to AppPaths.
    AppPaths managerIn(const std::string& folder) const
    {
        fs::create_directories(root() + folder);
        return AppPaths::forExecutable(root() + folder + "/trelgridmanage", "");
    }
    // Names are sorted so comparisons with expected vectors do not depend on the order of
    // directory iteration.
    std::vector<std::string> entries(const std::string& folder) const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Each test gets its own temporary directory, so every installation starts empty.
    test::TempDir dir;
};

} // namespace

// The template trelconfig_default.lua becomes trelconfig.lua, and bin/treldb.sqlite3 is copied
// into a newly made data folder.
TEST_F(ServerFiles, MissingFilesAreCopiedAndTheDataFolderMade)
{
    test::writeFile(root() + "app/lua/trelconfig_default.lua", "config = 1\n");
    // The explicit length of 18 keeps the embedded NUL byte, so the check proves the copy is byte
    // for byte and did not stop at the first zero.
    test::writeFile(root() + "bin/treldb.sqlite3", std::string("SQLite format 3\0db", 18));

    PrepareServerFiles(managerIn("bin"));

    EXPECT_EQ(test::readFile(root() + "app/lua/trelconfig.lua"), "config = 1\n");
    EXPECT_EQ(test::readFile(root() + "data/treldb.sqlite3"), std::string("SQLite format 3\0db", 18));
    // No temporary leftovers beside the copies.
    EXPECT_EQ(entries(root() + "app/lua"), (std::vector<std::string> {"trelconfig.lua", "trelconfig_default.lua"}));
    EXPECT_EQ(entries(root() + "data"), std::vector<std::string> {"treldb.sqlite3"});
}

// Both targets already exist with content that differs from the templates, and both must keep it.
TEST_F(ServerFiles, ExistingFilesAreNeverOverwritten)
{
    test::writeFile(root() + "app/lua/trelconfig_default.lua", "default\n");
    test::writeFile(root() + "app/lua/trelconfig.lua", "edited\n");
    test::writeFile(root() + "bin/treldb.sqlite3", "shipped");
    test::writeFile(root() + "data/treldb.sqlite3", "live data");

    PrepareServerFiles(managerIn("bin"));

    EXPECT_EQ(test::readFile(root() + "app/lua/trelconfig.lua"), "edited\n");
    EXPECT_EQ(test::readFile(root() + "data/treldb.sqlite3"), "live data");
}

// With no templates present, data/ is still made and left empty, while app/ is not created, so the
// configuration step makes no folders of its own.
TEST_F(ServerFiles, DataFolderIsMadeEvenWithNothingToCopy)
{
    PrepareServerFiles(managerIn("bin"));

    ASSERT_TRUE(fs::is_directory(root() + "data"));
    EXPECT_TRUE(entries(root() + "data").empty());
    EXPECT_FALSE(test::fileExists(root() + "app"));
}

// The root is the manager's folder with four characters cut, whatever the folder is called.
TEST_F(ServerFiles, ManagerFolderNotCalledBin)
{
    // Worked example: for <dir>/Srv/manager, cutting four characters gives <dir>/Srv/mana, so the
    // data folder becomes manadata, and the template under Srv/app is not found. For bin, the same
    // cut gives <dir>/Srv/, which is the real root.
    test::writeFile(root() + "app/lua/trelconfig_default.lua", "default\n");
    test::writeFile(root() + "manager/treldb.sqlite3", "shipped");

    PrepareServerFiles(managerIn("manager"));

    EXPECT_TRUE(fs::is_directory(root() + "manadata"));
    EXPECT_TRUE(entries(root() + "manadata").empty());
    EXPECT_FALSE(test::fileExists(root() + "data"));
    EXPECT_FALSE(test::fileExists(root() + "app/lua/trelconfig.lua"));
}

// A step that fails is skipped without a word and the others still run.
TEST_F(ServerFiles, FailedStepIsSkipped)
{
    // A plain file named data blocks the data folder, so that step fails while the configuration
    // copy still happens and nothing is thrown.
    test::writeFile(root() + "app/lua/trelconfig_default.lua", "default\n");
    test::writeFile(root() + "bin/treldb.sqlite3", "shipped");
    test::writeFile(root() + "data", "a file where the folder belongs");

    EXPECT_NO_THROW(PrepareServerFiles(managerIn("bin")));

    EXPECT_EQ(test::readFile(root() + "app/lua/trelconfig.lua"), "default\n");
    // The blocking file keeps its content, so the failed step did not replace it.
    EXPECT_EQ(test::readFile(root() + "data"), "a file where the folder belongs");
}

namespace {

// Records each URL and body and answers every post with status 200 and "{}" without touching the
// network; the cancel flag is ignored.
class RecordingTransport : public channel::HttpTransport
{
public:
    channel::HttpResult post(const std::string& url, const std::string& body, const std::atomic<bool>*) override
    {
        urls.push_back(url);
        bodies.push_back(body);
        channel::HttpResult result;
        result.answered = true;
        result.status = 200;
        result.body = "{}";
        return result;
    }
    std::vector<std::string> urls, bodies;
};

// A listening socket on a free loopback port, closed at the end of the scope.
class Listener
{
public:
    // Binding with port 0 lets the kernel choose a free port, which getsockname reads back; any
    // failing step throws, so a test never runs against a socket that is not listening.
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    // Setting the descriptor to -1 makes close idempotent, so a test can close early to make the
    // port refuse connections and the destructor does no second close.
    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    int port = 0;

private:
    int m_fd = -1;
};

} // namespace

// The first wait succeeds against the open listener. After close, the callback returns true for
// calls 1 and 2 and false on call 3, so the wait gives up after exactly three calls. A callback
// that always returns true ends only at the 100 ms limit.
TEST(SystemFirstStart, WaitsForAListeningPortAndGivesUpWhenTheServerIsGone)
{
    SystemFirstStart firstStart(nullptr, 20ms);
    Listener listener;
    EXPECT_TRUE(firstStart.waitForPort("127.0.0.1", listener.port, 5000ms, [] { return true; }));

    listener.close();
    int asked = 0;
    EXPECT_FALSE(firstStart.waitForPort("127.0.0.1", listener.port, 5000ms, [&] { return ++asked < 3; }));
    EXPECT_EQ(asked, 3);
    // Without a server that goes away, the limit ends the wait.
    EXPECT_FALSE(firstStart.waitForPort("127.0.0.1", listener.port, 100ms, [] { return true; }));
}

// The body must carry the function name and the server IP, and exactly one post must reach the
// transport at the URL given.
TEST(SystemFirstStart, RequestGoesThroughTheGivenTransport)
{
    RecordingTransport transport;
    SystemFirstStart firstStart(&transport);
    const auto result = firstStart.UpdateForSetIni("http://localhost:10506/route.lua", "192.0.2.7", 10506, 10505, 128);

    EXPECT_TRUE(result.answered);
    ASSERT_EQ(transport.urls, std::vector<std::string> {"http://localhost:10506/route.lua"});
    EXPECT_NE(transport.bodies[0].find("updateforsetini"), std::string::npos);
    EXPECT_NE(transport.bodies[0].find("192.0.2.7"), std::string::npos);
}

// Folders at 0755 must yield copies at 0600. Setgid, group-writable folders at 02770 must yield
// 0660. The umask is 0 during the call, so these modes come from the code and not from the umask.
TEST_F(ServerFiles, ProvisionedCopiesAreNeverReadableByOthers)
{
    // Templates readable by everyone; the copies can hold the database password.
    struct Case
    {
        const char* name;
        mode_t folders; // app/lua and data/
        mode_t expected;
    } cases[] = {
        {"private installation", 0755, 0600},
        {"folders the group shares", 02770, 0660},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's directory lives across the loop, so each case wipes and rebuilds the
        // installation.
        fs::remove_all(root());
        test::writeFile(root() + "app/lua/trelconfig_default.lua", "password = 'x'\n");
        test::writeFile(root() + "bin/treldb.sqlite3", "SQLite format 3");
        fs::create_directories(root() + "data");
        for (const char* folder : {"app/lua", "data"}) {
            ASSERT_EQ(::chmod((root() + folder).c_str(), c.folders), 0);
        }
        for (const char* file : {"app/lua/trelconfig_default.lua", "bin/treldb.sqlite3"}) {
            ASSERT_EQ(::chmod((root() + file).c_str(), 0644), 0);
        }
        ::umask(0);
        PrepareServerFiles(managerIn("bin"));
        ::umask(022);
        for (const char* copy : {"app/lua/trelconfig.lua", "data/treldb.sqlite3"}) {
            struct stat st
            {
            };
            ASSERT_EQ(::stat((root() + copy).c_str(), &st), 0) << copy;
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits.
            EXPECT_EQ(st.st_mode & 07777, c.expected) << copy;
        }
    }
}
