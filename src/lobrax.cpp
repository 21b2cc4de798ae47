// Run driver: command line, start-up checks, the work directory, dispatch to
// the import or the export, clean-up and the final reset.exe.
//
// Map (doc/DESIGN.md): the driver; calls the flows, the records and below.
#include "lobrax.h"

#include "flows.h"
#include "handoff.h"
#include "identity.h"
#include "ids.h"
#include "os.h"
#include "ring.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// WORK that is not a directory of its own: a link, or a file in the way.
[[noreturn]] static void refuse_work(bool link) {
    std::string path = os_path(workdir);
    if (link)
        fatal("\n%s is a link: Lobrax works only in a WORK directory of its own. Remove the link "
              "and run again.\n\n",
              path.c_str());
    fatal("Unable to create WORK directory!\n\n%s is in the way: it is not a directory. Remove "
          "it and run again.\n\n",
          path.c_str());
}

// In a log (cron mail, a file) a run is dated: a line with the date, the time
// and the command before the banner, and one with the time of its end and
// its exit status after everything else, however the run ends.
static std::string run_command;
static int end_status = 1; // what a run that ends early exits with

static void print_now(const char *what) {
    char stamp[32];
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    printf("%s %s%s\n", stamp, run_command.c_str(), what);
}

static void print_end() {
    char what[48];
    snprintf(what, sizeof what, " ended, exit status %d", end_status);
    print_now(what);
    fflush(stdout);
}

// What <ID>.WRN holds: the warnings about the configuration said last, as
// digests of the configuration and of their text. A nightly run says them
// once, and again when either changes (or the file is removed).
static std::string said_key(const std::string &text) {
    uint64_t h = identity_hash(text);
    char key[64];
    snprintf(key, sizeof key, "%016llx %016llx\n", (unsigned long long)cfg_digest,
             (unsigned long long)h);
    return key;
}

static std::string said_before(const std::string &path) {
    std::string key;
    return fsread_own_whole(path.c_str(), "rbn", &key, 63) > 0 ? key : "";
}

// A mapped conference whose netmail flag is off: the import stores its
// messages unmarked for the network, and the export sends only marked ones.
static void warn_unmarked_conferences() {
    open_mconf();
    std::vector<int> said;
    std::string text;
    for (int i = 0; i < NCONFS; i++) {
        int c = CONFS[i][0];
        if (std::find(said.begin(), said.end(), c) != said.end()) continue;
        read_mconf(c);
        if (MCONFDATA.netmail != 0) continue;
        said.push_back(c);
        char line[512];
        snprintf(line, sizeof line,
                 "Warning: conference %d (%.40s) is mapped to hub conference %d, but its netmail "
                 "flag is off: the messages the import stores in it are not marked for the "
                 "network, so they are never exported (to another hub either). Turn netmail on "
                 "for it in the board's conference setup.\n",
                 c, MCONFDATA.desc, int(CONFS[i][1]));
        text += line;
    }
    fclose(mcfile);
    mcfile = nullptr;

    std::string memo = os_path((std::string(host_id) + ".WRN").c_str());
    if (text.empty()) {
        os_unlink(memo); // said again should it come back
        return;
    }
    std::string key = said_key(text);
    if (said_before(memo) == key) return;
    printf("%s", text.c_str());
    std::string temp = os_path((std::string(host_id) + ".WR$").c_str());
    if (os_replace_file(memo, temp, key.data(), key.size(), os_umasked(0644)) == 0)
        printf("(Said once: again when %s.CFG or these conferences change, or %s is removed.)\n",
               host_id, memo.c_str());
    else
        printf("(Unable to write %s: %s; this is said again next run.)\n", memo.c_str(),
               strerror(errno));
    printf("\n");
}

static void upper_ascii(char *s) {
    for (; *s; s++)
        if (*s >= 'a' && *s <= 'z') *s = char(*s - 'a' + 'A');
}

// A plain DOS-style file name: up to 8 letters, digits or _-$~!#%&@^
// characters, then a dot and up to 3 of them, or no dot. The names of a
// packet's files come from outside: no other name is used for a file of ours.
static bool dos_name(const std::string &name) {
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (c && strchr("_-$~!#%&@^", c));
    };
    size_t dot = name.find('.'), base = std::min(dot, name.size());
    if (base < 1 || base > 8) return false;
    if (dot != std::string::npos && (name.size() - dot - 1 < 1 || name.size() - dot - 1 > 3))
        return false;
    for (size_t i = 0; i < name.size(); i++)
        if (i != dot && !plain(name[i])) return false;
    return true;
}

// A name as it can be shown: bytes that are not printable ASCII as \xNN.
static std::string shown(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        char b[8];
        snprintf(b, sizeof b, c < 0x20 || c > 0x7E || c == '\\' ? "\\x%02X" : "%c", c);
        out += b;
    }
    return out;
}

// The packet's files that are no messages (VOTING.DAT, NEWFILES.DAT,
// NODES.DAT ...), kept for the sysop: moved from WORK, before it is emptied,
// into in/ of the start directory, the newest 10 of each name.
static void keep_packet_files() {
    std::vector<std::string> names;
    if (!os_list_files(".", &names)) return;
    std::sort(names.begin(), names.end());
    const std::string in = os_start_dir() + "/in";
    for (const std::string &name : names) {
        std::string up = name;
        upper_ascii(up.data());
        if (up == "MESSAGES.DAT" || up == "CONTROL.DAT" || up == "HEADERS.DAT") continue;
        if (!dos_name(name)) {
            printf("Warning: the packet's file %s is not kept: its name is no plain DOS file "
                   "name.\n",
                   shown(name).c_str());
            continue;
        }
        std::string why, kept = keep_file_in(in.c_str(), name, up, &why);
        if (kept.empty())
            printf("Warning: the packet's file %s is not kept: %s\n", up.c_str(), why.c_str());
        else
            printf("Kept the packet's file %s as %s\n", up.c_str(), kept.c_str());
    }
}

static void *block(size_t n) {
    void *p = malloc(n);
    if (!p) {
        printf("\nNot enough memory to start!\n\n");
        fflush(stdout);
        exit(1);
    }
    return p;
}

static void take_buffers() {
    inbuffer = static_cast<char *>(block(TEXT_BUF_SIZE));
    outbuffer = static_cast<char *>(block(TEXT_BUF_SIZE));
    workbuffer = static_cast<char *>(block(TEXT_BUF_SIZE));
    CRCS = static_cast<crcs *>(block(sizeof(crcs)));
    SCRCS = static_cast<crcs *>(block(sizeof(crcs)));
}

// --help or --version: their exit status; -1 for any other command line.
static int help_or_version(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: lobrax IMPORT|EXPORT <ID>\n"
               "Moves mail between a Kestal board's message base and the QWK hub <ID>.\n"
               "Run it in the hub's start directory, which holds <ID>.CFG.\n"
               "  EXPORT  packs the board's new network messages into the reply packet <ID>.REP\n"
               "  IMPORT  stores the messages of the hub's packet <ID>.QWK in the board\n"
               "  -h, --help, --version\n"
               "See lobrax(1).\n");
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("lobrax (Lobrax) " LOBRAX_VERSION "\n");
        return 0;
    }
    return -1;
}

// IMPORT (true) or EXPORT, and the hub ID into host_id.
static bool read_command(int argc, char **argv) {
    if (argc < 3) fatal("Must specify either IMPORT or EXPORT and an ID!\n\n");
    std::string word(argv[1]);
    upper_ascii(word.data());
    bool import = false;
    if (word == "IMPORT")
        import = true;
    else if (word != "EXPORT")
        fatal("Must specify either IMPORT or EXPORT!\n\n");

    hub_id_problem bad_id = take_hub_id(argv[2]);
    if (bad_id == HUB_ID_TOO_LONG)
        fatal("The hub ID may be at most %d characters long!\n\n", HOST_ID_LEN - 1);
    if (bad_id == HUB_ID_NOT_PLAIN) fatal("%s!\n\n", HUB_ID_RULE);
    return import;
}

// The start directory as the run's own: checked, locked, and its WORK and
// the run's records no links or other files than plain ones.
static void claim_start_dir() {
    // The helpers the run starts hold its lock with it, and reset.exe works
    // under it; a run started by lobrax-call works under the call's.
    const std::string hub(host_id);
    if (std::string why = fsclaim_start_dir("lobrax", {"DUPES.CRC", "DUPES.IDS", hub + ".HND",
                                                     hub + ".HGH", hub + ".PKT", hub + ".WRN"});
        !why.empty())
        fatal("\n%s\n\n", why.c_str());

    // WORK is emptied and filled from outside: it must be a directory of its
    // own, checked before anything is touched.
    if (!os_getcwd(curdir, sizeof curdir))
        fatal("Unable to find the current directory (path too long?)!\n\n");
    form_path(workdir, sizeof workdir, "%s\\WORK", curdir);
    bool work_is_link;
    if (os_not_dir(os_path(workdir), &work_is_link)) refuse_work(work_is_link);
}

// The configuration and the board, and <ID>.HGH made to agree with the
// board's conferences (by reset.exe) and every CONF row checked against them.
static void read_setup() {
    cfg_say_unread = true;
    read_lobrax_cfg();
    read_vorpex_sysobj();

    open_mconf();
    int32_t nconf = mconf_numrecords();
    fclose(mcfile);
    os_file_stamp hgh_stamp;
    const bool first_run =
        !os_stamp_path(os_path((std::string(host_id) + ".HGH").c_str()), &hgh_stamp);
    open_high("");
    int32_t nhigh = high_numrecords();
    fclose(hghfile);
    if (nconf != nhigh) {
        printf("Conference setup doesn't agree with %s.HGH\n", host_id);
        printf("Calling Reset to update %s.HGH\n\n", host_id);
        if (run_program("reset.exe", host_id) != 0) fatal("%s", "");
    }

    if (NCONFS == 0) fatal("No conferences specified!\n\n");
    open_mconf();
    nconf = mconf_numrecords();
    fclose(mcfile);
    for (int i = 0; i < NCONFS; i++) {
        if (CONFS[i][0] >= 1 && CONFS[i][0] <= nconf) continue;
        std::string where = conf_where(i);
        std::string has = nconf > 0 ? "the board has conferences 1 to " + std::to_string(nconf)
                                    : std::string("the board has no conferences");
        fatal("%d is an invalid local conference!\n\n%s%s%s (lobrax-inspect confs %s lists "
              "them).\n\n",
              CONFS[i][0], where.c_str(), where.empty() ? "" : ": ", has.c_str(), vorpex_dir);
    }
    warn_unmarked_conferences();
    // reset.exe has made the pointers: a sysop should know what they leave out.
    if (first_run && nconf != nhigh)
        printf("\nThis is the first run for hub %s: each conference's pointer starts at its "
               "newest message, so the mail already in the base is not sent. To send a "
               "conference's older mail, run reset.exe --set <conference>=<number> %s before "
               "the export (0 sends all of it).\n\n",
               host_id, host_id);
}

// What earlier runs handled above the pointers (reset.exe keeps it).
static void read_handoff() {
    const char *start = os_start_dir().c_str();
    int ignored = 0;
    if (handoff_read(start, handoff_pending, &ignored, &handoff_unfinished) < 0)
        fatal("\nUnable to read %s: %s\n\n", handoff_name(start, false).c_str(), strerror(errno));
    if (ignored)
        printf("Warning: %s: %d damaged line%s left out.\n\n", handoff_name(start, false).c_str(),
               ignored, plural(ignored));
}

// Into an empty WORK, made when there is none.
static void enter_empty_work() {
    if (os_enter_dir(workdir) == 0) {
        os_delete_plain_files();
    } else {
        if (errno != ENOENT) refuse_work(true);
        if (os_mkdir(workdir) != 0) {
            int e = errno;
            printf("Unable to create WORK directory!\n\n");
            fatal("%s: %s\n\n", os_path(workdir).c_str(), strerror(e));
        }
        if (os_enter_dir(workdir) != 0) refuse_work(true);
    }
}

static void run_flow(bool import) {
    if (import) {
        read_crcs();
        sort_crcs();
        ids_read();
        bool imported = import_msgs();
        ids_close();
        close_crcs();
        // A packet imported before had its files kept the first time.
        if (imported) keep_packet_files();
    } else {
        export_msgs();
    }
}

// WORK emptied, the hand-off marked as of a run that ended, and reset.exe
// run to bring the pointers over what is handled; the run's exit status.
static int end_run() {
    if (os_enter_dir(workdir) == 0) os_delete_plain_files();
    os_chdir(curdir);

    // The hand-off exists, if empty, whenever a run has reached its end: it
    // tells reset.exe to move the pointers over what is handled.
    if (!handoff_append(curdir, ""))
        fatal("\nUnable to write %s: %s\n\n", handoff_name(curdir, false).c_str(), strerror(errno));

    int r = run_program("reset.exe", host_id);
    if (r == -1)
        printf("%s\nThe high pointers in %s.HGH were not brought up to date.\n",
               program_problem("reset.exe", errno).c_str(), host_id);
    end_status = r & 0xff;
    fflush(stdout);
    return end_status;
}

int run_driver(int argc, char **argv) {
    take_buffers();
    os_init();
    // Under a file-size limit a write then fails with EFBIG and the run ends
    // with that file's message, as on a full disk, instead of being killed
    // mid-write. The helper programs inherit it.
    os_size_limit_fails_writes();
    if (int status = help_or_version(argc, argv); status >= 0) return status;
    if (!on_terminal()) {
        for (int i = 1; i < argc; i++) run_command += std::string(i > 1 ? " " : "") + argv[i];
        print_now("");
        atexit(print_end);
    }
    printf("Lobrax " LOBRAX_VERSION " - A QWK Mail Networking Program for Kestal\n");
    printf("Moves mail between the board's message base and its network hubs\n\n");

    bool import = read_command(argc, argv);
    claim_start_dir();
    read_setup();
    read_handoff();
    enter_empty_work();
    run_flow(import);
    return end_run();
}
