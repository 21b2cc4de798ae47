// The work directory and the configuration as an attacker or a careless setup
// would leave them: links in and around WORK, lines that do not fit, numbers
// out of range, odd hub IDs. Each run ends refused with a message, or sound.
#include <gtest/gtest.h>

#include "ring.h"
#include "site_util.h"

#include <chrono>
#include <functional>
#include <sys/stat.h>

namespace {

using namespace tu;

// ---- Links in and around WORK -------------------------------------------------------

TEST(Hardening, LinksInAndAroundWorkAreNeverFollowed) {
    // One way of planting a link, or a file, at WORK. Each case runs once for each of its
    // commands, on a site of its own, and refusal decides which half of the checks applies: the
    // message and an unchanged tree, or a run that does its work.
    struct link_case {
        const char *name;
        std::vector<const char *> commands;
        // Makes the link; returns the file or directory whose bytes must stay.
        std::function<fs::path(const site &)> make;
        const char *refusal; // the message of a refused run; null when the run is sound
    };
    const char *LINKED = "WORK is a link: Lobrax works only in a WORK directory of its own. "
                         "Remove the link and run again.";
    // Builds the make function for a WORK that is itself a link. dir picks a path member of the
    // site; null stands for the board's MWORK, which comes from a function and so has no member
    // pointer. dir is captured by value because the returned lambda outlives this call.
    auto work_links_to = [](fs::path site::*dir) {
        return [dir](const site &s) {
            fs::path target = dir ? s.*dir : s.mwork();
            fs::create_directory_symlink(target, s.start / "WORK");
            return target;
        };
    };
    std::vector<link_case> cases = {
        {"WORK links to the board's MWORK", {"IMPORT", "EXPORT"}, work_links_to(nullptr), LINKED},
        {"WORK links to the start directory",
         {"IMPORT", "EXPORT"},
         work_links_to(&site::start),
         LINKED},
        {"WORK is a file",
         {"IMPORT"},
         [](const site &s) {
             write_file(s.start / "WORK", "not a directory");
             return s.start / "WORK";
         },
         "Unable to create WORK directory!\n\n"},
        {"a stale WORK/MESSAGES.DAT links to another packet",
         {"IMPORT"},
         [](const site &s) {
             // Here WORK is a real directory and only an entry in it is a link, so the run is not
             // refused: it has to replace the entry and leave the target alone.
             fs::create_directories(s.start / "WORK");
             fs::path target = s.root / "elsewhere" / "MESSAGES.DAT";
             // 256 bytes in two different halves, so that a truncation, an overwrite or an append
             // would each show when the target is read again.
             write_file(target, std::string(128, 'x') + std::string(128, 'y'));
             fs::create_symlink(target, s.start / "WORK" / "MESSAGES.DAT");
             return target;
         },
         nullptr},
        {"a stale WORK/HUB.MSG links to USERS.DAT",
         {"EXPORT"},
         [](const site &s) {
             fs::create_directories(s.start / "WORK");
             // The target is a live file of the board, which an export has no reason to change, so
             // an unchanged USERS.DAT shows that HUB.MSG was not written through the link.
             fs::create_symlink(s.mwork() / "USERS.DAT", s.start / "WORK" / "HUB.MSG");
             return s.mwork() / "USERS.DAT";
         },
         nullptr},
    };
    for (const auto &c : cases)
        for (const char *command : c.commands) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            site s;
            write_site(s, small_board(), packet_of({1, 2}));
            fs::path target = c.make(s);
            // A single file is wrapped in a snapshot with one entry under an empty name, so that
            // files and directories are compared in the same way.
            snapshot kept = fs::is_directory(target) ? take_snapshot(target)
                                                     : snapshot{{"", read_file(target)}};
            // Taken after the link is made, so the planted entry is part of the state a refused
            // run must leave as it found it.
            snapshot all = take_snapshot(s.root.path);
            run_result r = s.lobrax(command);
            snapshot kept_after = fs::is_directory(target) ? take_snapshot(target)
                                                           : snapshot{{"", read_file(target)}};
            EXPECT_EQ(kept_after, kept);
            if (c.refusal) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
                EXPECT_EQ(take_snapshot(s.root.path), all) << r.out;
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.out;
            // is_symlink is false for a missing path too, so this holds whether the run left a
            // plain file of its own or removed the entry in the end.
            EXPECT_FALSE(fs::is_symlink(s.start / "WORK" / "MESSAGES.DAT"));
            EXPECT_FALSE(fs::is_symlink(s.start / "WORK" / "HUB.MSG"));
            if (std::string(command) == "IMPORT") {
                // The packet has one message for each of the two conferences, and each must be
                // stored once: replacing the stale link may not cost or double a message.
                auto got = stored_subjects(s);
                EXPECT_EQ(got["P1"], 1);
                EXPECT_EQ(got["P2"], 1);
            } else {
                auto sent = reply_subjects(s, "links");
                EXPECT_EQ(sent["Old 0"], 2); // one in each conference
            }
        }
}

// The run's temporaries are files of its own: a link planted at one's name
// is removed, never written through, and what points to it keeps its bytes
// and its mode; the file the temporary was for is written as ever.
TEST(Hardening, ALinkAtATemporaryNameIsNeverWrittenThrough) {
    // One temporary name and the file it stands in for. written runs after the checks common to
    // all cases and shows that removing the link did not stop the real file from being produced.
    struct temp_case {
        const char *temp;                          // below the site's root
        bool by_hand;                              // reset.exe alone, not an import
        std::function<void(const site &)> written; // checks the file it was for
    };
    auto mode_of = [](const fs::path &p) { return fs::status(p).permissions(); };
    // The two modes differ from each other and from the victim's 0640, so a mode taken from the
    // wrong file would show. Under the usual umask of 022 a newly made file gets neither 0600 nor
    // 0666 by default, so finding them means the old file's mode was carried over.
    const fs::perms PRIVATE = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms EVERYONE = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::group_write |
                               fs::perms::others_read | fs::perms::others_write;
    // Shared by the import and by reset.exe run alone, since both end with HUB.HGH written anew:
    // one 32-bit pointer for each of the two conferences.
    auto pointers = [&](const site &s) {
        EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH").size(), 2u);
        EXPECT_EQ(mode_of(s.start / "HUB.HGH"), PRIVATE) << "the pointers keep their mode";
    };
    std::vector<temp_case> cases = {
        {"REPORT.TXT.$$$", false,
         [&](const site &s) {
             EXPECT_NE(read_file(s.root / "REPORT.TXT").find("Lobrax Insertion Started At"),
                       std::string::npos);
             EXPECT_EQ(mode_of(s.root / "REPORT.TXT"), EVERYONE) << "the bulletin keeps its mode";
         }},
        {"start/DUPES.$$$", false,
         [](const site &s) {
             // symlink_status looks at the entry itself. Plain status would follow a link and call
             // it regular if its target was.
             EXPECT_EQ(fs::symlink_status(s.start / "DUPES.CRC").type(), fs::file_type::regular);
             EXPECT_EQ(fs::file_size(s.start / "DUPES.CRC"), sizeof(crcs));
         }},
        {"start/HUB.HN$", false,
         [](const site &s) {
             // Stored above pointers that cannot move (the old messages are
             // not sent yet): kept in the hand-off that reset.exe writes anew.
             EXPECT_EQ(fs::symlink_status(s.start / "HUB.HND").type(), fs::file_type::regular);
             // The leading newline ties the match to the start of a line. Conference 1 has three
             // old messages and the packet brings two more, which take numbers 4 and 5.
             EXPECT_NE(read_file(s.start / "HUB.HND").find("\nC 1 4 5 "), std::string::npos)
                 << read_file(s.start / "HUB.HND");
         }},
        {"start/HUB.HG$", false, pointers},
        {"start/HUB.HG$", true, pointers},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.temp) + (c.by_hand ? ", reset.exe by hand" : ", IMPORT"));
        site s;
        write_site(s, small_board(), packet_of({1, 1, 2}), (s.root / "REPORT.TXT").string());
        // The report and the pointers must exist with their special modes before the run, or there
        // would be no mode to keep.
        write_file(s.root / "REPORT.TXT", "the report of the night before\r\n");
        fs::permissions(s.root / "REPORT.TXT", EVERYONE);
        fs::permissions(s.start / "HUB.HGH", PRIVATE);
        fs::path victim = s.root / "victim";
        write_file(victim, "a file the sysop can write");
        fs::permissions(victim,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        std::string bytes = read_file(victim);
        fs::perms mode = mode_of(victim);
        // Planted last, after the victim's bytes and mode are recorded, and at the temporary's
        // name rather than at the final file's.
        fs::create_symlink(victim, s.root / c.temp);

        // By hand, reset.exe runs without an import before it, so the link at HUB.HG$ meets it
        // directly.
        run_result r = c.by_hand ? run({bin("reset.exe"), "HUB"}, s.start.string(), LOBRAX_BIN_DIR)
                                 : s.lobrax("IMPORT");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(read_file(victim) == bytes) << "written through the link";
        EXPECT_EQ(mode_of(victim), mode) << "the link's target took another mode";
        // Neither the link nor a temporary may remain. symlink_status is needed here because
        // exists on the path alone would follow the link and speak of its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(s.root / c.temp)));
        c.written(s);
        // reset.exe alone stores no messages, so the subjects are looked up only after an import.
        // P1 and P2 went to conference 1 and P3 to conference 2.
        if (!c.by_hand) {
            auto got = stored_subjects(s);
            for (const char *p : {"P1", "P2", "P3"}) EXPECT_EQ(got[p], 1) << p;
        }
    }
}

// Runs argv in dir as run() does, but kills it, with all it started, when it
// has not ended within half a minute (status -1): a run held for good must
// not hold the test.
run_result run_bounded(const std::vector<std::string> &argv, const fs::path &dir) {
    // setpgid(0, 0) runs in the child before the exec and makes it the leader of a new process
    // group. The helpers it starts inherit that group, which is how one kill can reach them all
    // without hitting the test itself.
    child c = start(argv, {.dir = dir.string(), .path_dirs = LOBRAX_BIN_DIR, .before_exec = [] {
                               setpgid(0, 0);
                           }});
    return finish(c, 30000);
}

// DUPES.CRC, DUPES.IDS, HUB.HND, HUB.HGH and HUB.PKT are plain files or absent: anything else in
// a place is refused, with its name, before anything is touched, and a FIFO
// holds no run.
TEST(Hardening, TheRunsOwnRecordsMustBePlainFiles) {
    // Something that is not a plain file, and how to put it at place. The victim matters only to
    // the symbolic link, which needs something to point to; the other two ignore it.
    struct kind_case {
        const char *kind; // as the message says it
        std::function<void(const fs::path &place, const fs::path &victim)> make;
    };
    std::vector<kind_case> kinds = {
        {"a symbolic link",
         [](const fs::path &p, const fs::path &victim) { fs::create_symlink(victim, p); }},
        {"a FIFO (named pipe)",
         [](const fs::path &p, const fs::path &) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"a directory", [](const fs::path &p, const fs::path &) { fs::create_directory(p); }},
    };
    // Five files times three kinds make 15 imports. The two files marked by_reset add 6 runs of
    // reset.exe, so 21 sites are built in all.
    struct file_case {
        const char *name;
        bool by_reset; // reset.exe run by hand refuses it too
    };
    std::vector<file_case> files = {
        {"DUPES.CRC", false}, {"DUPES.IDS", false}, {"HUB.HND", true}, {"HUB.HGH", true},
        {"HUB.PKT", false}};
    short_retry retry;
    for (const auto &f : files)
        for (const auto &k : kinds)
            for (bool by_hand : {false, true}) {
                if (by_hand && !f.by_reset) continue;
                SCOPED_TRACE(std::string(f.name) + " is " + k.kind +
                             (by_hand ? ", reset.exe by hand" : ", IMPORT"));
                site s;
                write_site(s, small_board(), packet_of({1, 2}));
                // Stands for what an earlier run left in WORK. Since a run that goes on empties
                // WORK, finding this file in place afterwards proves the refusal came before that
                // step.
                write_file(s.start / "WORK" / "LEFT.OVER", "emptied only by a run that goes on");
                fs::path victim = s.root / "victim";
                write_file(victim, "a file the sysop can write");
                // Frees the name first, because none of the three kinds can be made over an
                // existing entry. fs::remove just returns false when the file is not there, so
                // files that write_site does not make need no special case.
                fs::remove(s.start / f.name);
                k.make(s.start / f.name, victim);
                snapshot all = take_snapshot(s.root.path);

                // Both go through run_bounded because opening a FIFO for reading normally waits
                // until a writer comes, and here none ever does.
                run_result r = by_hand ? run_bounded({bin("reset.exe"), "HUB"}, s.start)
                                       : run_bounded({bin("lobrax"), "IMPORT", "HUB"}, s.start);
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.out.find((s.start / f.name).string() + " is " + k.kind +
                                     ", not a plain file: Lobrax keeps its records only in files "
                                     "of its own. Remove it and run again."),
                          std::string::npos)
                    << r.out;
                // Compares the whole site: the odd entry, LEFT.OVER in WORK, the victim, the board
                // and the packet must all be as before.
                EXPECT_EQ(take_snapshot(s.root.path), all) << "the refused run changed files";
            }
}

// A FIFO in a board file's place holds no program that only reads the file:
// the open is refused at once, with the file's message.
TEST(Hardening, AFifoInABoardFilesPlaceIsRefusedNotWaitedOn) {
    // A program, the board file it has to read and the words expected in front of that file's
    // path. Two programs are tried since each words the failure in its own way, while the reason
    // after the path is the same.
    struct fifo_case {
        std::vector<std::string> argv;
        const char *file; // below the board's MWORK
        std::string said; // before the file's path
    };
    std::vector<fifo_case> cases = {
        {{bin("lobrax"), "EXPORT", "HUB"},
         "M0001.TXT",
         "\nUnable to open: Conference TXT file\n\n"},
        {{bin("reset.exe"), "HUB"}, "MCONF.DAT", "reset.exe: Unable to open: "},
    };
    short_retry retry;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + ", " + c.file);
        site s;
        write_site(s, small_board(), {});
        fs::path fifo = s.mwork() / c.file;
        // mkfifo fails with EEXIST when the name is taken, so the real board file has to go first.
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // Taken with the FIFO already in place. Board and pointers are compared after the run
        // because an export that gave up halfway might have changed messages or moved a pointer
        // past mail that was not sent.
        snapshot board = take_snapshot(s.kestal);
        std::string high = read_file(s.start / "HUB.HGH");
        run_result r = run_bounded(c.argv, s.start);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.said + fifo.string() +
                             ": not a plain file (a directory, a FIFO or a device)"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(take_snapshot(s.kestal), board);
        EXPECT_EQ(read_file(s.start / "HUB.HGH"), high);
    }
}

// A link in WORK is removed as an entry and a subdirectory is kept; neither
// target is touched.
TEST(Hardening, EmptyingWorkRemovesLinksNotTheirTargets) {
    site s;
    write_site(s, small_board(), {});
    // Four kinds of entry in one WORK: a directory with a file in it, a link to a file that exists
    // and a link to nothing, next to whatever the export itself puts there.
    fs::create_directories(s.start / "WORK" / "keep");
    write_file(s.start / "WORK" / "keep" / "note", "mine");
    write_file(s.root / "target", "untouched");
    fs::create_symlink(s.root / "target", s.start / "WORK" / "LINK.TXT");
    fs::create_symlink(s.root / "missing", s.start / "WORK" / "DANGLING");
    run_result r = s.lobrax("EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    // symlink_status matters most for DANGLING: plain exists follows the link, finds no target and
    // answers false even while the link is still there, so the check would prove nothing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.start / "WORK" / "LINK.TXT")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.start / "WORK" / "DANGLING")));
    EXPECT_EQ(read_file(s.root / "target"), "untouched");
    EXPECT_EQ(read_file(s.start / "WORK" / "keep" / "note"), "mine");
}

// An archive helper killed while it works leaves its hidden temporaries in
// WORK: the next run removes them (a link of such a name as an entry) and
// only them; other dot files, and a directory of such a name, stay.
TEST(Hardening, EmptyingWorkRemovesWhatAKilledHelperLeft) {
    site s;
    write_site(s, small_board(), packet_of({1, 2}));
    fs::path work = s.start / "WORK";
    // The entries to be removed have six letters or digits after the helper's prefix, one of them
    // with a second such ending after a dot. Those that must stay miss one point each:
    // .pkunzip-dir123 is a directory, .profile has no helper's prefix and .pkzip-notes ends in
    // five letters, not six.
    write_file(work / ".pkunzip-a1B2c3", std::string(1 << 16, 'x'));
    write_file(s.root / "target", "untouched");
    fs::create_symlink(s.root / "target", work / ".pkunzip-Zz9Yy8");
    write_file(work / ".pkunzip-dir123" / "note", "mine");
    write_file(work / ".profile", "the sysop's");
    write_file(work / ".pkzip-q9Rs7t", "the archive being made");
    write_file(work / ".pkzip-q9Rs7t.x1y2z3", "libzip's own");
    write_file(work / ".pkzip-notes", "not a helper's");
    run_result r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / ".pkunzip-a1B2c3")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(work / ".pkunzip-Zz9Yy8")));
    EXPECT_EQ(read_file(s.root / "target"), "untouched");
    EXPECT_EQ(read_file(work / ".pkunzip-dir123" / "note"), "mine");
    EXPECT_EQ(read_file(work / ".profile"), "the sysop's");
    // Plain exists is enough for these two, which were written as regular files and not as links.
    EXPECT_FALSE(fs::exists(work / ".pkzip-q9Rs7t"));
    EXPECT_FALSE(fs::exists(work / ".pkzip-q9Rs7t.x1y2z3"));
    EXPECT_EQ(read_file(work / ".pkzip-notes"), "not a helper's");
    // The cleaning must not disturb the import itself: the packet is still unpacked in the same
    // WORK and its two messages stored.
    auto got = stored_subjects(s);
    EXPECT_EQ(got["P1"], 1);
    EXPECT_EQ(got["P2"], 1);
}

} // namespace

namespace {

// ---- Configuration that does not fit --------------------------------------------------

TEST(Hardening, ConfigurationThatDoesNotFitIsRefusedNeverCut) {
    // One HUB.CFG and hub ID with the status and a part of the output they must lead to. cfg is a
    // function because the paths in the text depend on the site's temporary directory, which is
    // known only once the case runs.
    struct cfg_case {
        const char *name;
        std::function<std::string(const site &)> cfg; // the text of HUB.CFG
        const char *id;
        int status;
        std::string out; // a part of the output
    };
    // The part of a configuration that is valid in itself; a case adds its own CONF or BULLETIN
    // lines, so what is refused is the added line and nothing before it.
    auto kestal = [](const site &s) {
        return "KESTAL=" + s.kestal.string() + "\nHSYSOP=a\nHTAG=b\nLSYSOP=c\nLTAG=d\n";
    };
    // A directory beside the board whose name is the board's path and more:
    // a line cut at 127 characters would name the board instead.
    auto long_kestal = [](const site &s) {
        std::string p = s.kestal.string() + "/" + std::string(130 - s.kestal.string().size(), 'x');
        return "KESTAL=" + p + "\nCONF=1,10\n";
    };
    // The numbers are picked to look valid once cut to 16 bits: 65537 becomes 1, 65536 becomes 0,
    // 65546 becomes 10 and -1 becomes 65535. A range check made after the narrowing would let them
    // pass, so the refusals show that the full number is checked, and the messages repeat it as it
    // was written.
    std::vector<cfg_case> cases = {
        {"a KESTAL line longer than a line", long_kestal, "HUB", 1,
         "\nThe KESTAL line of HUB.CFG is longer than the 127 characters a line may have.\n\n"},
        {"a BULLETIN line longer than a line",
         [&](const site &s) {
             // The value is 5 + 120 = 125 characters and would fit alone; with BULLETIN= the line
             // has 134, so the limit counts the key too. In the case after this one, 127
             // semicolons push CONF=9,9 past the limit: a reader that took the rest as a new line
             // would find a second conference, but the export must report one.
             return kestal(s) + "BULLETIN=/tmp/" + std::string(120, 'b') + "\nCONF=1,10\n";
         },
         "HUB", 1,
         "\nThe BULLETIN line of HUB.CFG is longer than the 127 characters a line may have.\n\n"},
        {"a long comment's rest is not a line",
         [&](const site &s) { return kestal(s) + std::string(127, ';') + "CONF=9,9\nCONF=1,10\n"; },
         "HUB", 0, "Exported 3 messages from 1 conference into"},
        {"a local conference that wraps to 1",
         [&](const site &s) { return kestal(s) + "CONF=65537,10\n"; }, "HUB", 1,
         "65537 is an invalid local conference!\n\n"},
        {"a network number that wraps to 0",
         [&](const site &s) { return kestal(s) + "CONF=1,10,65536\n"; }, "HUB", 1,
         "\nInvalid Network Number in CONF Declaration!\n\n"},
        {"a hub conference that wraps to 10",
         [&](const site &s) { return kestal(s) + "CONF=2,65546\n"; }, "HUB", 1,
         "65546 is an invalid hub conference!\n\n"},
        {"a negative local conference", [&](const site &s) { return kestal(s) + "CONF=-1,10\n"; },
         "HUB", 1, "-1 is an invalid local conference!\n\n"},
        {"a negative hub conference, which would wrap to 65535",
         [&](const site &s) { return kestal(s) + "CONF=2,-1\n"; }, "HUB", 1,
         "-1 is an invalid hub conference!\n\n"},
        {"a hub ID with a directory", [&](const site &s) { return kestal(s) + "CONF=1,10\n"; },
         "otherdir/HUB", 1,
         "The hub ID may only contain letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~!\n\n"},
        {"a hub ID of ..", [&](const site &s) { return kestal(s) + "CONF=1,10\n"; }, "..", 1,
         "The hub ID may only contain"},
        {"a hub ID with a dot", [&](const site &s) { return kestal(s) + "CONF=1,10\n"; }, "HUB.X",
         1, "The hub ID may only contain"},
        {"a relative KESTAL is taken from the start directory",
         [](const site &) {
             // The path is relative, so it leads to the board only when taken from the start
             // directory. Both conferences are mapped and each has three messages to send, which
             // makes the 6 of the expected output.
             return std::string(
                 "KESTAL=../kestal\nHSYSOP=a\nHTAG=b\nLSYSOP=c\nLTAG=d\nCONF=1,10\nCONF=2,20\n");
         },
         "HUB", 0, "Exported 6 messages from 2 conferences"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        write_site(s, small_board(), {});
        // Makes the directory in the ID otherdir/HUB a real one, so the run cannot fail merely
        // because it is missing. It must still be empty at the end.
        fs::create_directories(s.root / "otherdir");
        // Replaces the good HUB.CFG that write_site made.
        write_file(s.start / "HUB.CFG", c.cfg(s));
        snapshot board = take_snapshot(s.kestal);
        run_result r = run({bin("lobrax"), "EXPORT", c.id}, s.start.string(), LOBRAX_BIN_DIR);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // Holds for the accepted cases as well: an export reads the board and leaves its files as
        // they are.
        EXPECT_EQ(take_snapshot(s.kestal), board);
        EXPECT_TRUE(fs::is_empty(s.root / "otherdir"));
        // Only a refused run must leave no reply packet; the accepted cases are expected to make
        // one.
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(s.start / "HUB.REP"));
        }
    }
}

// A relative bulletin lies in the start directory, beside HUB.CFG, not in
// WORK (which is emptied after the run).
TEST(Hardening, ARelativeBulletinLiesInTheStartDirectory) {
    // The run reads the bulletin's name as written, so the test looks for the report at the path
    // it should resolve to.
    site s;
    write_site(s, small_board(), packet_of({1, 2}), "report.txt");
    run_result r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(read_file(s.start / "report.txt").find("Lobrax Insertion Started At"),
              std::string::npos);
}

// ---- Failures say what and where -----------------------------------------------------------

TEST(Hardening, FailuresNameTheFileAndTheCause) {
    // One failure: spoil breaks a site that is complete until then, and out builds the expected
    // text afterwards, since it names full paths. with_bin false starts lobrax_alone() with no
    // added directory on PATH, so that the helper programs cannot be found.
    struct msg_case {
        const char *name;
        const char *command;
        std::function<void(const site &)> spoil;
        bool with_bin; // the helper programs on PATH
        int status;
        std::function<std::string(const site &)> out; // the Part's message and the added line
    };
    std::vector<msg_case> cases = {
        {"no configuration", "EXPORT", [](const site &s) { fs::remove(s.start / "HUB.CFG"); }, true,
         1,
         [](const site &s) {
             return "\nUnable to find HUB.CFG\n\n" + (s.start / "HUB.CFG").string() +
                    ": No such file or directory\n\n";
         }},
        {"no system record", "EXPORT", [](const site &s) { fs::remove(s.kestal / "SYSDAT1.DAT"); },
         true, 1,
         [](const site &s) {
             return "\nUnable to open: SYSDAT1.DAT\n\n" + (s.kestal / "SYSDAT1.DAT").string() +
                    ": No such file or directory\n\n";
         }},
        {"the conference file is a directory", "EXPORT",
         [](const site &s) {
             fs::remove(s.mwork() / "MCONF.DAT");
             fs::create_directory(s.mwork() / "MCONF.DAT");
         },
         true, 1,
         [](const site &s) {
             // Ends after the colon: the cause that follows for a directory is left open, while
             // the file's path is still required.
             return "\nUnable to open: MCONF.DAT\n\n" + (s.mwork() / "MCONF.DAT").string() + ": ";
         }},
        {"no pkunzip.exe", "IMPORT", [](const site &) {}, false, 1,
         [](const site &s) {
             // The message lists the places searched in order, the start directory and then the
             // program's own. canonical resolves links in the temporary path, to match the form in
             // which the message prints it.
             std::string qwk = (s.start / "HUB.QWK").string();
             return "Error unZIPping " + qwk + "!\n\npkunzip.exe was not found in " +
                    fs::canonical(s.start).string() + ", " +
                    fs::path(lobrax_alone()).parent_path().string() +
                    ". Install Lobrax's helper programs there, or put their bin "
                    "directory on PATH.\n\n";
         }},
        {"no reset.exe at the end", "EXPORT",
         [](const site &s) {
             // Nothing to send, so no pkzip.exe is needed either.
             write_records(s.start / "HUB.HGH", std::vector<int32_t>{3, 3});
         },
         false, 255,
         [](const site &s) {
             // The status is 255 and not 1 because the export gets through to its last step. The
             // message then has to say what was left undone, namely the pointers, and not only
             // which program is missing.
             return "reset.exe was not found in " + fs::canonical(s.start).string() + ", " +
                    fs::path(lobrax_alone()).parent_path().string() +
                    ". Install Lobrax's helper programs there, or put their bin "
                    "directory on PATH.\nThe high pointers in HUB.HGH were not brought up to "
                    "date.\n";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        write_site(s, small_board(), packet_of({1}));
        // Comes after write_site, as it removes or replaces files that write_site has just made.
        c.spoil(s);
        run_result r = run({c.with_bin ? bin("lobrax") : lobrax_alone(), c.command, "HUB"},
                           s.start.string(), c.with_bin ? LOBRAX_BIN_DIR : "");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.out(s)), std::string::npos) << r.out;
    }
}

// ---- Output in a log and on a terminal ------------------------------------------------------

TEST(Hardening, ProgressRewritesItsLineOnATerminalAndIsWrittenOnceInALog) {
    site s;
    write_site(s, small_board(), packet_of({1, 1, 2}));
    // The copy is taken before the first run, so both imports begin with the same board. Run one
    // after the other on a single site, the second would meet messages already stored and its
    // counts would differ.
    site t(s);
    run_result log = s.lobrax("IMPORT");
    run_result tty =
        run_on_terminal({bin("lobrax"), "IMPORT", "HUB"}, t.start.string(), LOBRAX_BIN_DIR);
    ASSERT_EQ(log.status, 0) << log.out;
    ASSERT_EQ(tty.status, 0) << tty.out;
    // In the log only the last count of each conference appears: two messages for Echo 1 give a
    // single line with 2, and no line with 1 before it.
    EXPECT_NE(log.out.find("Messages found for Echo 1.\nProcessing message: 2.  Dupes: 0\n\n"
                           "Messages found for Echo 2.\nProcessing message: 1.  Dupes: 0\n\n"),
              std::string::npos)
        << log.out;
    // Looks at the whole output, so no other part of the run may use a carriage return in a log
    // either.
    EXPECT_EQ(log.out.find('\r'), std::string::npos) << log.out;
    // On a terminal each count starts with a carriage return and so overwrites the one before; the
    // newlines come only after the last count, which stays on the screen.
    EXPECT_NE(tty.out.find("Messages found for Echo 1.\n\rProcessing message: 1.  Dupes: 0"
                           "\rProcessing message: 2.  Dupes: 0\n\n"
                           "Messages found for Echo 2.\n\rProcessing message: 1.  Dupes: 0\n\n"),
              std::string::npos)
        << tty.out;
    for (const auto *r : {&log, &tty})
        EXPECT_NE(r->out.find("Stored 3 messages, 0 duplicates, in "), std::string::npos) << r->out;

    // Runs on the boards just imported into. Conference 1 now holds five messages, yet the export
    // finds 3: the two that came from the hub are not sent back to it.
    log = s.lobrax("EXPORT");
    tty = run_on_terminal({bin("lobrax"), "EXPORT", "HUB"}, t.start.string(), LOBRAX_BIN_DIR);
    EXPECT_NE(log.out.find("Scanning Echo 1 for messages.\n3 messages(s) found.\n\n"),
              std::string::npos)
        << log.out;
    // The terminal shows the count from 0 upwards, four writes for three messages, where the log
    // has only the final 3.
    EXPECT_NE(tty.out.find("Scanning Echo 1 for messages.\n\r0 messages(s) found.\r1 messages(s) "
                           "found.\r2 messages(s) found.\r3 messages(s) found.\n\n"),
              std::string::npos)
        << tty.out;
}

} // namespace
