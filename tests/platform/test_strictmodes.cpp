// What root may trust: every component from "/" down to a path owned by root and writable by no
// one else, sticky shared folders only when root owns the next component, links judged by their
// own owner and then followed. Built on real temporary folders with real owners and modes (the
// tests run as root, so they can give entries to another user).
#include "TestSupport.h"
#include "platform/StrictModes.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace trel;
using platform::UntrustedReason;
using trel::test::TempDir;

namespace {

// Every entry that should belong to another user gets this id; the cases only need it to differ
// from root's 0.
constexpr uid_t Nobody = 65534;

// Lays out entries below a fresh temporary folder. A failing ASSERT inside a helper returns from
// that helper only, so the case goes on and its later checks report the damage.
struct Tree
{
    TempDir dir;

    std::string at(const std::string& relative) const { return dir.file(relative); }
    void folder(const std::string& relative, mode_t mode, uid_t owner = 0) const
    {
        // chmod after mkdir gives the exact mode, such as 02770 or 01777, because mkdir's own mode
        // is reduced by the umask. The group is always 0, so only the owner varies between cases.
        ASSERT_EQ(::mkdir(at(relative).c_str(), 0700), 0) << relative;
        ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
        ASSERT_EQ(::chown(at(relative).c_str(), owner, 0), 0);
    }
    void file(const std::string& relative, mode_t mode, uid_t owner = 0) const
    {
        test::writeFile(at(relative), "x");
        ASSERT_EQ(::chmod(at(relative).c_str(), mode), 0);
        ASSERT_EQ(::chown(at(relative).c_str(), owner, 0), 0);
    }
    // lchown changes the link itself and leaves its target alone. The cases need this because a
    // link is judged by its own owner before it is followed.
    void link(const std::string& relative, const std::string& target, uid_t owner = 0) const
    {
        ASSERT_EQ(::symlink(target.c_str(), at(relative).c_str()), 0);
        ASSERT_EQ(::lchown(at(relative).c_str(), owner, 0), 0);
    }
};

struct Case
{
    const char* name;
    std::function<void(const Tree&)> build;
    const char* checked; // below the tree
    const char* failsAt; // below the tree; nullptr: the path is trusted
    UntrustedReason reason;
};

} // namespace

TEST(StrictModes, EachComponentIsJudgedByOwnerModeStickyAndLink)
{
    // Handing entries to Nobody through chown needs root, so without it the test stops here.
    ASSERT_EQ(::geteuid(), 0u) << "these cases hand entries to another user";
    const auto rootTree = [](const Tree& t) {
        t.folder("a", 0755);
        t.folder("a/b", 0755);
        t.file("a/b/file", 0644);
    };
    const Case cases[] = {
        {"root only", rootTree, "a/b/file", nullptr, {}},
        {"missing below root's folder", rootTree, "a/b/none/file", nullptr, {}},
        {"group-writable file",
         [&](const Tree& t) {
             rootTree(t);
             ::chmod(t.at("a/b/file").c_str(), 0664);
         },
         "a/b/file",
         "a/b/file",
         UntrustedReason::WritableByOthers},
        {"other-writable folder",
         [&](const Tree& t) {
             rootTree(t);
             ::chmod(t.at("a").c_str(), 0757);
         },
         "a/b/file",
         "a",
         UntrustedReason::WritableByOthers},
        {"shared setgid folder",
         [](const Tree& t) {
             // 02770 is group-writable and the setgid bit earns no exception, so the failure is
             // reported at a.
             t.folder("a", 02770);
             t.file("a/file", 0640);
         },
         "a/file",
         "a",
         UntrustedReason::WritableByOthers},
        {"folder owned by another user",
         [](const Tree& t) {
             t.folder("a", 0755, Nobody);
             t.file("a/file", 0644);
         },
         "a/file",
         "a",
         UntrustedReason::ForeignOwner},
        {"sticky folder, root's next component",
         [](const Tree& t) {
             // The sticky, world-writable tmp is passed over because root owns the next component,
             // tmp/mine. The missing file below it is not a failure.
             t.folder("tmp", 01777);
             t.folder("tmp/mine", 0700);
         },
         "tmp/mine/file",
         nullptr,
         {}},
        {"sticky folder, another user's next component",
         [](const Tree& t) {
             t.folder("tmp", 01777);
             t.folder("tmp/theirs", 0700, Nobody);
         },
         "tmp/theirs/file",
         "tmp/theirs",
         UntrustedReason::ForeignOwner},
        {"sticky folder, next component still missing",
         [](const Tree& t) { t.folder("tmp", 01777); },
         "tmp/later/file",
         "tmp/later",
         UntrustedReason::Preemptable},
        {"sticky folder as the path itself",
         [](const Tree& t) { t.folder("tmp", 01777); },
         "tmp",
         "tmp",
         UntrustedReason::WritableByOthers},
        {"writable folder without sticky bit",
         [](const Tree& t) {
             // Without the sticky bit, the same 0777 folder fails at once, even though the
             // component below it is root's.
             t.folder("tmp", 0777);
             t.folder("tmp/mine", 0700);
         },
         "tmp/mine",
         "tmp",
         UntrustedReason::WritableByOthers},
        {"link planted by another user",
         [&](const Tree& t) {
             rootTree(t);
             // The link belongs to Nobody while its target a/b is root's. The link's owner alone
             // decides, so the failure names a/link.
             t.link("a/link", t.at("a/b"), Nobody);
         },
         "a/link/file",
         "a/link",
         UntrustedReason::ForeignOwner},
        {"root's link into a group-writable folder",
         [](const Tree& t) {
             t.folder("a", 0755);
             t.folder("g", 0775);
             t.file("g/file", 0644);
             // A root-owned link is followed, so its target's chain is judged in turn. The failure
             // names g, the group-writable folder, rather than the link.
             t.link("a/link", t.at("g/file"));
         },
         "a/link",
         "g",
         UntrustedReason::WritableByOthers},
        {"root's relative link to root's file",
         [&](const Tree& t) {
             rootTree(t);
             // The relative target is read from the link's folder a, so b/../b/file leads to
             // a/b/file, which is trusted.
             t.link("a/link", "b/../b/file");
         },
         "a/link",
         nullptr,
         {}},
        {"root's link to a file owned by another user",
         [&](const Tree& t) {
             rootTree(t);
             t.file("a/theirs", 0600, Nobody);
             t.link("a/link", "theirs");
         },
         "a/link",
         "a/theirs",
         UntrustedReason::ForeignOwner},
        {"root's links in a loop",
         [](const Tree& t) {
             // two points back at one, so following never ends; the checker gives up at a/one with
             // Unexaminable.
             t.folder("a", 0755);
             t.link("a/one", "two");
             t.link("a/two", "one");
         },
         "a/one/file",
         "a/one",
         UntrustedReason::Unexaminable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Tree tree;
        c.build(tree);
        const auto problem = platform::firstUntrustedComponent(tree.at(c.checked));
        if (!c.failsAt) {
            // The streamed message is evaluated only when the expectation fails, that is, when
            // problem holds a value, so problem->path is never read on success.
            EXPECT_FALSE(problem) << problem->path;
            continue;
        }
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->path, tree.at(c.failsAt));
        EXPECT_EQ(problem->reason, c.reason);
    }
}

TEST(StrictModes, EverythingBelowAFolderIsJudgedExceptWhatIsLeftOut)
{
    const Tree tree;
    tree.folder("app", 0755);
    tree.folder("app/lua", 0755);
    tree.folder("app/lua/libs", 0755);
    tree.file("app/lua/libs/start.lua", 0644);
    tree.folder("app/html", 0755);
    // The data folder is group-writable and holds Nobody's file. Naming it in data keeps both out
    // of the judgement, so the first call finds nothing.
    tree.folder("app/html/file", 02770);
    tree.file("app/html/file/upload.txt", 0660, Nobody);
    const std::vector<std::string> data = {tree.at("app/html/file")};
    EXPECT_FALSE(platform::firstUntrustedBelow(tree.at("app"), data));

    ::chmod(tree.at("app/lua/libs/start.lua").c_str(), 0664);
    // The trailing slash on the starting folder does not show in the result: the reported path has
    // a single slash before lua.
    const auto deep = platform::firstUntrustedBelow(tree.at("app") + "/", data);
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->path, tree.at("app/lua/libs/start.lua"));

    ::chmod(tree.at("app/lua/libs/start.lua").c_str(), 0644);
    // A dangling link owned by Nobody is still reported by its own owner; its missing target is
    // never needed.
    tree.link("app/lua/libs/more.lua", "/nonexistent/more.lua", Nobody);
    const auto planted = platform::firstUntrustedBelow(tree.at("app"), data);
    ASSERT_TRUE(planted);
    EXPECT_EQ(planted->path, tree.at("app/lua/libs/more.lua"));
    EXPECT_EQ(planted->reason, UntrustedReason::ForeignOwner);
}
