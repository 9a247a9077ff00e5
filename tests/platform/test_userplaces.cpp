// Where the manager writes, for root, a member of the package's group and any other user, with
// the variables set and unset. The machine-wide places are temporary folders laid out as the
// package leaves them: the shared folders belong to their owner and the package's group, mode 2770,
// inside parents that only their owner may write.
#include "TestSupport.h"
#include "platform/PathText.h"
#include "platform/UserPlaces.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace trel;
using trel::test::TempDir;

namespace {

// mkdir's mode is reduced by the umask, so the folder starts private and chmod then sets the exact
// mode, such as 02770.
void makeFolder(const std::string& path, mode_t mode)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

struct Machine
{
    TempDir dir;
    platform::MachinePlaces places;
    unsigned owner = 0;
    unsigned group = 0;

    // With false, the package's trelgridserver and trelbackup folders are left out, while the four
    // parents still exist at 0755, writable only by their owner.
    explicit Machine(bool sharedFoldersMade = true)
    {
        places.autostartFolder = dir.file("etc-xdg-autostart");
        places.sharedDataRoot = dir.file("var-lib");
        places.backupsFolder = dir.file("var-backups");
        places.logFolder = dir.file("var-log");
        for (const auto& folder :
             {places.autostartFolder, places.sharedDataRoot, places.backupsFolder, places.logFolder}) {
            makeFolder(folder, 0755);
        }
        if (sharedFoldersMade) {
            makeFolder(places.sharedDataRoot + "/trelgridserver", 02770);
            makeFolder(places.backupsFolder + "/trelbackup", 02770);
        }
        // The owner and group are whoever created the temporary folders. member and other take uid
        // owner + 4242, so neither owns any folder, and only member also carries the folders'
        // group.
        struct stat st
        {
        };
        ::stat(places.sharedDataRoot.c_str(), &st);
        owner = st.st_uid;
        group = st.st_gid;
    }

    // Someone who owns none of the folders: the group member has the folders' group besides
    // one of its own, the other user only its own.
    platform::UserIdentity member() const { return {owner + 4242, {group + 4242, group}}; }
    // Neither owner + 4242 nor group + 4242 matches the folders, so other falls to the others
    // bits, which 0755 and 2770 never let write.
    platform::UserIdentity other() const { return {owner + 4242, {group + 4242}}; }
    static platform::UserIdentity root() { return {0, {0}}; }
};

// The writability check handed to decideUserPlaces is folderWritableBy for the given identity, so
// the choices follow the real owners and modes of the Machine's folders.
platform::UserPlaces placesFor(const Machine& machine, const platform::UserIdentity& identity, bool variablesSet)
{
    platform::UserEnvironment user;
    user.identity = identity;
    user.home = "/home/u";
    // Unset here means left empty; OnlyAbsoluteVariablesCount shows that empty values are ignored.
    if (variablesSet) {
        user.xdgConfigHome = "/x/config";
        user.xdgDataHome = "/x/data";
        user.xdgStateHome = "/x/state";
        user.allUsersProfile = "/srv/profile";
    }
    return platform::decideUserPlaces(
        user,
        [&identity](const std::string& folder) { return platform::folderWritableBy(folder, identity); },
        machine.places);
}

enum class Who { Root, Member, Other };

struct Row
{
    Who who;
    bool variablesSet;
    // Expected places; "M:" stands for the machine's temporary folder.
    const char* autostart;
    const char* dataRoot;
    const char* backup;
    const char* proposal;
    const char* log;
};

// A text starting with M: becomes a path below the temporary folder, so M:var-lib turns into
// <temporary folder>/var-lib; anything else is taken as written.
std::string expand(const Machine& machine, const char* text)
{
    const std::string value = text;
    return value.rfind("M:", 0) == 0 ? machine.dir.path() + "/" + value.substr(2) : value;
}

} // namespace

TEST(UserPlaces, RootMemberAndOtherWithVariablesSetAndUnset)
{
    // Across the rows, root always gets the machine's autostart and backup places. The member
    // reaches the machine's data and backup folders only through the package's group, and other
    // gets only home places. A set ALLUSERSPROFILE becomes the data root for all three.
    const Row rows[] = {
        {Who::Root,
         false,
         "M:etc-xdg-autostart",
         "M:var-lib",
         "M:var-backups/trelbackup",
         "M:var-backups",
         "M:var-log/trelgridmanage"},
        {Who::Root,
         true,
         "M:etc-xdg-autostart",
         "/srv/profile",
         "M:var-backups/trelbackup",
         "M:var-backups",
         "/x/state/trelgridmanage"},
        {Who::Member,
         false,
         "/home/u/.config/autostart",
         "M:var-lib",
         "M:var-backups/trelbackup",
         "M:var-backups",
         "/home/u/.local/state/trelgridmanage"},
        {Who::Member,
         true,
         "/x/config/autostart",
         "/srv/profile",
         "M:var-backups/trelbackup",
         "M:var-backups",
         "/x/state/trelgridmanage"},
        {Who::Other,
         false,
         "/home/u/.config/autostart",
         "/home/u/.local/share",
         "/home/u/trelbackup",
         "/home/u",
         "/home/u/.local/state/trelgridmanage"},
        {Who::Other,
         true,
         "/x/config/autostart",
         "/srv/profile",
         "/home/u/trelbackup",
         "/home/u",
         "/x/state/trelgridmanage"},
    };
    const Machine machine;
    for (const Row& row : rows) {
        const auto identity = row.who == Who::Root ? Machine::root()
            : row.who == Who::Member               ? machine.member()
                                                   : machine.other();
        const auto places = placesFor(machine, identity, row.variablesSet);
        SCOPED_TRACE(testing::Message() << "who " << static_cast<int>(row.who) << ", variables set "
                                        << row.variablesSet);
        EXPECT_EQ(places.autostartFolder, expand(machine, row.autostart));
        EXPECT_EQ(places.dataRoot, expand(machine, row.dataRoot));
        EXPECT_EQ(places.defaultBackupFolder, expand(machine, row.backup));
        EXPECT_EQ(places.backupFolderProposal, expand(machine, row.proposal));
        EXPECT_EQ(places.serverLogFolder, expand(machine, row.log));
    }
}

TEST(UserPlaces, WithoutThePackagesFoldersOnlyRootWritesMachineWide)
{
    // Nothing made by the package: a member may not create the folders in the shared parents.
    const Machine machine(false);
    // Without the 2770 folders, the member could only create them inside 0755 parents it cannot
    // write, so it falls back to its home. Root may write there and keeps the machine-wide places.
    const auto member = placesFor(machine, machine.member(), false);
    EXPECT_EQ(member.dataRoot, "/home/u/.local/share");
    EXPECT_EQ(member.defaultBackupFolder, "/home/u/trelbackup");
    const auto root = placesFor(machine, Machine::root(), false);
    EXPECT_EQ(root.dataRoot, machine.places.sharedDataRoot);
    EXPECT_EQ(root.defaultBackupFolder, machine.places.backupsFolder + "/trelbackup");
}

TEST(UserPlaces, OnlyAbsoluteVariablesCount)
{
    // Empty and relative XDG values are ignored; ALLUSERSPROFILE counts whenever it is not empty.
    const struct
    {
        const char* configHome;
        const char* dataHome;
        const char* stateHome;
        const char* autostart;
        const char* dataRoot;
        const char* log;
    } rows[] = {
        {"", "", "", "/home/u/.config/autostart", "/home/u/.local/share", "/home/u/.local/state/trelgridmanage"},
        {"rel/config",
         "rel/data",
         "rel/state",
         "/home/u/.config/autostart",
         "/home/u/.local/share",
         "/home/u/.local/state/trelgridmanage"},
        {"/x/config/", "/x/data//", "/x/state/", "/x/config/autostart", "/x/data", "/x/state/trelgridmanage"},
    };
    // The checker below always answers no, so every machine-wide place is refused and only the
    // user's variables and home decide.
    const Machine machine;
    for (const auto& row : rows) {
        platform::UserEnvironment user;
        user.identity = machine.other();
        // HOME carries a trailing slash, yet the results hold /home/u/.config and a proposal of
        // /home/u, so the slash is dropped when paths are joined.
        user.home = "/home/u/";
        user.xdgConfigHome = row.configHome;
        // In the last row, trailing slashes are trimmed too: /x/data// becomes the data root
        // /x/data.
        user.xdgDataHome = row.dataHome;
        user.xdgStateHome = row.stateHome;
        const auto places = platform::decideUserPlaces(
            user, [](const std::string&) { return false; }, machine.places);
        SCOPED_TRACE(row.configHome);
        EXPECT_EQ(places.autostartFolder, row.autostart);
        EXPECT_EQ(places.dataRoot, row.dataRoot);
        EXPECT_EQ(places.serverLogFolder, row.log);
        EXPECT_EQ(places.backupFolderProposal, "/home/u");
    }
}

TEST(UserPlaces, WritableFolderOrCreatableBelowTheNearestExistingFolder)
{
    const Machine machine;
    const std::string shared = machine.places.backupsFolder + "/trelbackup";
    const std::string file = machine.dir.file("plain-file");
    test::writeFile(file, "x");
    const std::string own = machine.dir.file("own");
    makeFolder(own, 0700);
    // This identity is the folders' owner by uid, with a group that is not the folders' group, so
    // it can write only through the owner bits.
    const platform::UserIdentity owner {machine.owner, {machine.group + 4242}};
    const struct
    {
        std::string folder;
        platform::UserIdentity identity;
        bool writable;
    } rows[] = {
        {shared, machine.member(), true},
        {shared + "/2026/not/made", machine.member(), true},
        {shared, machine.other(), false},
        {machine.places.backupsFolder + "/not-made", machine.member(), false},
        {own + "/a/b", owner, true},
        {own, machine.member(), false},
        {file + "/below-a-file", Machine::root(), false},
        {file, Machine::root(), false},
        {own, Machine::root(), true},
    };
    // A missing folder counts as writable when its nearest existing ancestor is. So
    // shared/2026/not/made is writable for the group member, while not-made in a 0755 parent is
    // not, and a path through a plain file is refused even to root.
    for (const auto& row : rows) {
        EXPECT_EQ(platform::folderWritableBy(row.folder, row.identity), row.writable) << row.folder;
    }
}

TEST(UserPlaces, RunningProcessReadsItsVariablesAndIdentity)
{
    ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    ::setenv("XDG_STATE_HOME", "/x/state", 1);
    ::setenv("ALLUSERSPROFILE", "/srv/profile", 1);
    ::setenv("HOME", "/home/someone", 1);
    // currentUserEnvironment reads the variables set just above and the process's own effective
    // ids; the first group is the effective group id.
    const auto user = platform::currentUserEnvironment();
    EXPECT_EQ(user.identity.uid, ::geteuid());
    ASSERT_FALSE(user.identity.groups.empty());
    EXPECT_EQ(user.identity.groups.front(), ::getegid());
    EXPECT_EQ(user.home, "/home/someone");
    EXPECT_EQ(user.xdgConfigHome, "/x/config");
    EXPECT_EQ(user.xdgDataHome, "/x/data");
    EXPECT_EQ(user.xdgStateHome, "/x/state");
    EXPECT_EQ(user.allUsersProfile, "/srv/profile");

    ::unsetenv("HOME");
    // With HOME unset, the home still comes back non-empty. ALLUSERSPROFILE is still set, so the
    // data root stays /srv/profile.
    EXPECT_FALSE(platform::currentUserEnvironment().home.empty());
    EXPECT_EQ(platform::currentUserPlaces().dataRoot, "/srv/profile");
}

// Trailing slashes are ignored before the last component is cut off, so /srv/bin/ gives /srv and
// /srv// gives /. A name without any slash, or an empty one, gives a single dot.
TEST(PathText, ParentOfNamesTheHoldingFolder)
{
    struct Case
    {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/srv/bin/TrelSetup.ini", "/srv/bin"},
        {"/srv/bin/", "/srv"}, // a folder written with its trailing slash
        {"/srv//", "/"},
        {"/srv", "/"},
        {"/", "/"},
        {"TrelSetup.ini", "."},
        {"a/b", "a"},
        {"", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::parentOf(c.path), c.parent) << c.path;
    }
}
