// Where the single-instance lock lives, and that nothing of another user's can hold it.
#include "TestSupport.h"
#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using trel::platform::RuntimePlaces;
using trel::platform::SingleInstanceLock;
using trel::test::TempDir;

namespace {

// Name of the lock file in whichever folder is chosen; the foreign lock below is planted under
// this same name in the runtime folder.
const std::string LockName = "Mutex_TrelServer_Trelnode_ONLYONE";

// The user that stands for "another user" (the test runs as root, who may hand files to it).
uid_t otherUser()
{
    const passwd* nobody = ::getpwnam("nobody");
    // Falls back to a fixed id when the system has no entry by that name, so the cases still have
    // some owner other than root.
    return nobody ? nobody->pw_uid : 65534;
}

bool giveAway(const std::string& path)
{
    // Changes only the owner, since a group id of -1 leaves the group as it is; lchown changes a
    // link itself rather than its target, and the result reports success.
    return ::lchown(path.c_str(), otherUser(), static_cast<gid_t>(-1)) == 0;
}

std::string privateName(int n)
{
    // Builds the private folder's path relative to the temporary folder from the effective uid;
    // for example, uid 0 and n 2 give "tmp/trelgridmanage-0.2", while n 0 gives the bare name.
    const std::string base = "tmp/trelgridmanage-" + std::to_string(::geteuid());
    return n == 0 ? base : base + "." + std::to_string(n);
}

} // namespace

TEST(SingleInstance, LockFolderByPlacesPresentAndTheirOwners)
{
    // Handing files to another user needs root, so other runs skip rather than fail.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "another user's files need root to make";
    }
    struct Case
    {
        const char* name;
        bool runtimeSet;
        std::function<void(TempDir&)> prepare;
        // Each case names the folder the lock must land in, and the lock must never be taken over
        // by a folder or file that is not the process's own.
        std::string folder; // where the lock file must be, below the temporary folder
    } cases[] = {
        {"runtime folder set", true, [](TempDir&) {}, "runtime"},
        {"runtime folder unset: the user's /run/user folder", false, [](TempDir&) {}, "run"},
        {"runtime folder owned by another user", true, [](TempDir& d) { giveAway(d.file("runtime")); }, "run"},
        {"lock file in the runtime folder owned by another user",
         true,
         [](TempDir& d) {
             trel::test::writeFile(d.file("runtime/" + LockName), "");
             giveAway(d.file("runtime/" + LockName));
         },
         "run"},
        {"no /run/user folder: a private folder under /tmp",
         false,
         [](TempDir& d) { ::rmdir(d.file("run").c_str()); },
         privateName(0)},
        {"/run/user folder of another user", false, [](TempDir& d) { giveAway(d.file("run")); }, privateName(0)},
        {"/run/user folder others may write to",
         false,
         [](TempDir& d) { ::chmod(d.file("run").c_str(), 0777); },
         privateName(0)},
        {"private name taken by another user's folder",
         false,
         [](TempDir& d) {
             ::rmdir(d.file("run").c_str());
             ::mkdir(d.file(privateName(0)).c_str(), 0777);
             giveAway(d.file(privateName(0)));
         },
         privateName(1)},
        {"private name taken by a link and a file",
         false,
         [](TempDir& d) {
             ::rmdir(d.file("run").c_str());
             ::symlink(d.file("runtime").c_str(), d.file(privateName(0)).c_str());
             trel::test::writeFile(d.file(privateName(1)), "");
         },
         privateName(2)},
        {"a folder made earlier under a later name is found again",
         false,
         [](TempDir& d) {
             ::rmdir(d.file("run").c_str());
             ::mkdir(d.file(privateName(3)).c_str(), 0700);
         },
         privateName(3)},
        {"an own private folder with wide rights is narrowed",
         false,
         [](TempDir& d) {
             ::rmdir(d.file("run").c_str());
             ::mkdir(d.file(privateName(0)).c_str(), 0700);
             ::chmod(d.file(privateName(0)).c_str(), 0755);
         },
         privateName(0)},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Every case starts from fresh runtime, run and tmp folders; tmp is then given the sticky,
        // world-writable mode that a shared temporary folder has.
        for (const char* folder : {"runtime", "run", "tmp"}) {
            ::mkdir(dir.file(folder).c_str(), 0700);
        }
        ::chmod(dir.file("tmp").c_str(), 01777);
        c.prepare(dir);
        // Another user's lock file, held the whole time, wherever it was planted.
        const int foreign = ::open(dir.file("runtime/" + LockName).c_str(), O_RDWR | O_CLOEXEC);
        if (foreign >= 0) {
            ASSERT_EQ(::flock(foreign, LOCK_EX | LOCK_NB), 0);
        }

        // An empty first place stands for an unset runtime variable.
        const RuntimePlaces places {c.runtimeSet ? dir.file("runtime") : "", dir.file("run"), dir.file("tmp")};
        {
            // Inner scope so both locks are destroyed before the release check below.
            const SingleInstanceLock first(places);
            EXPECT_EQ(first.state(), SingleInstanceLock::State::Acquired) << c.name;
            EXPECT_EQ(first.path(), dir.file(c.folder + "/" + LockName)) << c.name;
            struct stat folder
            {
            };
            ASSERT_EQ(::lstat(dir.file(c.folder).c_str(), &folder), 0) << c.name;
            EXPECT_TRUE(S_ISDIR(folder.st_mode)) << c.name;
            EXPECT_EQ(folder.st_uid, ::geteuid()) << c.name;
            // Prefix test: only the private folders under tmp must be exactly 0700, including one
            // that was made 0755 and must have been narrowed.
            if (c.folder.rfind("tmp/", 0) == 0) {
                EXPECT_EQ(folder.st_mode & 0777, 0700u) << c.name;
            }

            // A second lock from the same process still conflicts, because each lock opens the
            // file on its own.
            const SingleInstanceLock second(places);
            EXPECT_EQ(second.state(), SingleInstanceLock::State::HeldElsewhere) << c.name;
        }
        EXPECT_EQ(SingleInstanceLock(places).state(), SingleInstanceLock::State::Acquired) << c.name << ": released";
        if (foreign >= 0) {
            ::close(foreign);
        }
    }
}

TEST(SingleInstance, NoPlaceForALockFileMeansNoGuard)
{
    TempDir dir;
    // Runtime unset and neither fallback folder exists, so no lock can be placed.
    const RuntimePlaces places {"", dir.file("missing-run"), dir.file("missing-tmp")};
    const SingleInstanceLock lock(places);
    EXPECT_EQ(lock.state(), SingleInstanceLock::State::Unavailable);
    EXPECT_EQ(lock.path(), "");
}
