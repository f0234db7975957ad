// kivsim's directory against what someone else may have laid out there: links to files
// elsewhere, a directory that is not private, a path through one others may change. kivsim
// either refuses with a text that names the directory and why, or replaces what it finds;
// it never writes, truncates or removes anything outside.

#include "sim/server/PrivateDirectory.h"
#include "support/simprocess/SimProcess.h"
#include "utility/cpp/platform/sim/SimWire.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Tabrix::Kivsim::DirectoryRefused;
using Tabrix::Kivsim::PrivateDirectory;
using Tabrix::Testing::SimProcess;
namespace SimWire = Tabrix::Platform::SimWire;

// Someone else, for the cases that chown (only root may give a file away).
constexpr uid_t stranger = 4242;
// After every run the victim file is compared with this text, so a write through a link shows up
// as a difference.
const std::string victimText = "someone else's file\n";

// Reads the whole file as bytes, without any newline translation.
std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// An ASSERT here returns only from this helper, not from the test, so the caller carries on after
// a failure.
void makeDirectory(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; // past the umask
}

// lchown changes the owner of a link itself and leaves its target alone, which lets a planted link
// be given away without touching the outside file.
void giveAway(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), stranger, stranger), 0)
        << path << ": " << std::strerror(errno);
}

// A directory of the test's, outside kivsim's, with a file and an empty folder that kivsim
// must leave as they are.
class Outside {
public:
    // mkdtemp fills in the XXXXXX of pattern in place and creates a new, uniquely named directory.
    Outside() {
        std::string pattern = (fs::temp_directory_path() / "kivsim-outside.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
        }
        root_ = pattern;
        std::ofstream(victim()) << victimText;
        fs::create_directory(folder());
    }
    // The error_code keeps the destructor from throwing, so the tree is removed even when a test
    // fails.
    ~Outside() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Copying is deleted because each copy would remove the same tree in its destructor.
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

    [[nodiscard]] fs::path victim() const { return root_ / "victim"; }
    [[nodiscard]] fs::path folder() const { return root_ / "elsewhere"; }

    // The victim must keep its text and the folder must stay empty, and the root must hold exactly
    // these two names, so a file that kivsim created beside them also shows up.
    void expectUntouched() const {
        EXPECT_EQ(read(victim()), victimText);
        EXPECT_TRUE(fs::is_empty(folder()));
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_)) {
            names.insert(entry.path().filename().string());
        }
        EXPECT_EQ(names, (std::set<std::string>{"victim", "elsewhere"}));
    }

private:
    fs::path root_;
};

// What kivsim finds in (or on the way to) DIR before it starts, and what it then says.
struct Layout {
    // Names the case in SCOPED_TRACE output.
    const char* what;
    // Builds the layout at dir before kivsim starts, using outside as a target for links.
    std::function<void(const fs::path& dir, const Outside& outside)> lay;
    const char* refusal; // a part of kivsim's error
    // Set for the cases that call giveAway, which only root can do; these cases also expect "uid
    // 0" in the refusal.
    bool needsRoot;
};

TEST(KivsimDirectory, RefusesWhatIsNotPrivateAndTouchesNothingOutside) {
    const Layout layouts[] = {
        {"a lock file that is a link",
         [](const fs::path& dir, const Outside& outside) {
             // The directory itself is private; only its lock file is a link.
             makeDirectory(dir, 0700);
             fs::create_symlink(outside.victim(), dir / SimWire::lockFileName);
         },
         "/sim/kivsim.lock is a symbolic link, which kivsim does not follow", false},
        {"a lock file with a second name elsewhere",
         [](const fs::path& dir, const Outside& outside) {
             makeDirectory(dir, 0700);
             // The hard link raises the victim's link count to 2, and that count is what the
             // refusal reports.
             fs::create_hard_link(outside.victim(), dir / SimWire::lockFileName);
         },
         "/sim/kivsim.lock has 2 names (hard links)", false},
        {"a pad folder that is a link",
         [](const fs::path& dir, const Outside& outside) {
             makeDirectory(dir, 0700);
             // This link is refused only when kivsim writes the screen, not when it claims the
             // directory, as the expected text shows.
             fs::create_directory_symlink(outside.folder(), dir / "mono");
         },
         "cannot write the screen of mono: ", false},
        {"a directory everyone may write",
         [](const fs::path& dir, const Outside&) { makeDirectory(dir, 0777); },
         "/sim as the simulator directory: others may write in it (mode 0777)", false},
        {"a directory its group may write",
         [](const fs::path& dir, const Outside&) { makeDirectory(dir, 0770); },
         "others may write in it (mode 0770)", false},
        {"a directory reached through one that others may write",
         [](const fs::path& dir, const Outside&) {
             // The served dir is a link to a private directory inside a world-writable directory
             // without the sticky bit; the refusal names that directory, "/open".
             const auto open = dir.parent_path() / "open";
             makeDirectory(open, 0777);
             makeDirectory(open / "pads", 0700);
             fs::create_directory_symlink(open / "pads", dir);
         },
         "/open may be written by others and is not sticky (mode 0777)", false},
        {"a directory of another user",
         [](const fs::path& dir, const Outside&) {
             makeDirectory(dir, 0700);
             giveAway(dir);
         },
         "it belongs to uid 4242, not to you (uid 0)", true},
        {"another user's directory in a sticky one everyone may write",
         [](const fs::path& dir, const Outside&) {
             const auto sticky = dir.parent_path() / "sticky";
             // Mode 01777 adds the sticky bit, so this directory on the path is passed over, and
             // the refusal comes from the owner of pads.
             makeDirectory(sticky, 01777);
             makeDirectory(sticky / "pads", 0700);
             giveAway(sticky / "pads");
             fs::create_directory_symlink(sticky / "pads", dir);
         },
         "/sticky/pads belongs to uid 4242, not to you (uid 0)", true},
        {"a link of another user's to a private directory",
         [](const fs::path& dir, const Outside& outside) {
             // dir is itself the link, owned by the stranger, pointing at an empty private folder
             // outside.
             fs::create_directory_symlink(outside.folder(), dir);
             giveAway(dir);
         },
         "/sim is a symbolic link of uid 4242", true},
        {"a lock file of another user's",
         [](const fs::path& dir, const Outside&) {
             makeDirectory(dir, 0700);
             std::ofstream(dir / SimWire::lockFileName) << "1\n";
             giveAway(dir / SimWire::lockFileName);
         },
         "/sim/kivsim.lock belongs to uid 4242, not to you (uid 0)", true},
        {"a pad folder of another user's",
         [](const fs::path& dir, const Outside&) {
             makeDirectory(dir, 0700);
             // The folder bears the name of the pad being served, "mono", so kivsim has to use it.
             makeDirectory(dir / "mono", 0700);
             giveAway(dir / "mono");
         },
         "/sim/mono belongs to uid 4242, not to you (uid 0)", true},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        // Without root giveAway would fail, so the cases that need it are skipped.
        if (layout.needsRoot && ::geteuid() != 0) {
            continue; // only root can make a file another user's
        }
        // Each layout gets a fresh outside directory, so one case cannot leave anything behind for
        // the next.
        const Outside outside;
        try {
            // The third argument lays out the directory before kivsim starts; the SimProcess
            // constructor throws a runtime_error carrying kivsim's refusal.
            SimProcess sim({"mono"}, {}, [&](const fs::path& dir) { layout.lay(dir, outside); });
            ADD_FAILURE() << "kivsim served " << sim.directory();
        } catch (const std::runtime_error& refused) {
            EXPECT_NE(std::string(refused.what()).find(layout.refusal), std::string::npos)
                << refused.what();
        }
        // Checked after each refusal as well, since a refusal must not follow a write outside.
        outside.expectUntouched();
    }
}

TEST(KivsimDirectory, LinksPlantedAtItsFileNamesAreReplacedNotFollowed) {
    const Outside outside;
    // A link is planted at every name kivsim writes: the devices list and its temporary file, both
    // sockets, mono's screen and its temporary file, and colour's temporary file only.
    const char* const planted[] = {SimWire::devicesFileName,  "devices.tmp",
                                   SimWire::deviceSocketName, SimWire::controlSocketName,
                                   "mono/screen.png",         "mono/screen.png.tmp",
                                   "colour/screen.png.tmp"};
    SimProcess sim({"mono", "colour"}, {}, [&](const fs::path& dir) {
        makeDirectory(dir, 0700);
        makeDirectory(dir / "mono", 0700);
        makeDirectory(dir / "colour", 0700);
        for (const auto* name : planted) {
            fs::create_symlink(outside.victim(), dir / name);
        }
    });
    // Checked once kivsim is serving, after it has replaced every planted name.
    outside.expectUntouched();
    const auto dir = sim.directory();
    for (const auto* name : planted) {
        SCOPED_TRACE(name);
        // None of the planted names is still a link, so each was replaced rather than followed.
        EXPECT_FALSE(fs::is_symlink(dir / name));
    }
    // Bytes 1 to 3 of a PNG signature spell "PNG", which shows a real screen image was written.
    EXPECT_EQ(read(sim.screen("mono")).substr(1, 3), "PNG");
    // The devices list starts with the first pad's name followed by a space.
    EXPECT_EQ(read(dir / SimWire::devicesFileName).substr(0, 5), "mono ");

    // Planted again while it serves: the next devices list is made anew all the same.
    fs::create_symlink(outside.victim(), dir / "devices.tmp");
    sim.control("unplug mono");
    // Waiting for the log line ensures the devices list has been rewritten through the re-planted
    // devices.tmp before it is read.
    ASSERT_TRUE(sim.waitFor("log mono: off the bus"));
    // With mono unplugged, colour is now the first pad in the list.
    EXPECT_EQ(read(dir / SimWire::devicesFileName).substr(0, 7), "colour ");
    EXPECT_FALSE(fs::is_symlink(dir / SimWire::devicesFileName));

    // An exit status of 0 shows kivsim shut down without error.
    EXPECT_EQ(sim.stop(), 0);
    outside.expectUntouched();
}

TEST(KivsimDirectory, APrivateDirectoryIsMadeOrReachedThroughLinksOfOurOwn) {
    // PrivateDirectory::claim is called directly here, without starting kivsim.
    std::string pattern = (fs::temp_directory_path() / "kivsim-claim.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "real" / "pads");
    // A relative target resolves against the link's own directory, so relative points at
    // root/real.
    fs::create_directory_symlink("real", root / "relative");
    fs::create_directory_symlink(root / "real", root / "absolute");
    // loop points to itself, so resolving it never reaches a directory.
    fs::create_symlink("loop", root / "loop");
    std::ofstream(root / "file") << "x";

    // An empty served string marks a case that must be refused; otherwise served is the path claim
    // must return.
    const struct {
        const char* given;
        const char* served; // empty: refused
        const char* refusal;
    } cases[] = {
        {"made/on/the/way", "made/on/the/way", ""},
        {"relative/pads", "relative/pads", ""},
        {"absolute/../real/./pads", "absolute/../real/./pads", ""},
        {"loop/pads", "", "more than 40 symbolic links"},
        {"file/pads", "", "/file is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        try {
            const auto claimed = PrivateDirectory::claim(root / c.given);
            EXPECT_NE(*c.served, '\0') << "claimed";
            // The claimed path is the given path, unresolved: "absolute/../real/./pads" comes back
            // exactly as written.
            EXPECT_EQ(claimed.path(), root / c.served);
        } catch (const DirectoryRefused& refused) {
            EXPECT_EQ(*c.served, '\0') << refused.what();
            EXPECT_NE(std::string(refused.what()).find(c.refusal), std::string::npos)
                << refused.what();
        }
    }
    // What was made is private at each level, whatever the umask.
    for (const auto* made : {"made", "made/on", "made/on/the", "made/on/the/way"}) {
        // Every directory that claim created, at each level, must be exactly owner rwx (0700),
        // regardless of the umask.
        EXPECT_EQ(fs::status(root / made).permissions(), fs::perms::owner_all) << made;
    }
    // Runs only if the ASSERT above passed; it removes the whole test tree.
    fs::remove_all(root);
}

} // namespace
