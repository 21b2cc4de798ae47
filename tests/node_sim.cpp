// node_sim: a board node as the reliability tests need one. It works on the
// message base through the same share-aware layer and the same unit locks as
// lobrax, so it meets a running import exactly as a real node would.
//
//   node_sim <kestal-dir> <node> <rounds> <log-file> [--wait-for FILE]
//            [--confs 1,2,3] [--posts N] [--pause MS] [--seed N]
//            [--mark CONF,FROM,TO] [--retry ATTEMPTS,MS]
//            [--index unit|at-header|append] [--reads N]
//
// Each round: N posts to each listed conference, a few (--reads, default 4)
// reads of random messages, and a few read-change-save updates of user records (timeson + 1),
// with pauses of up to MS milliseconds (default 3) between them.
// Every post and user update is written to the log, one line each, so the test
// can count what must be in the base afterwards:
//   post <conf> <number> <from-user> <to-user> <monotonic-ms> <subject>
//   user <record>
//   read <conf> <record> <number>
//   waited <opens of a text file that had to wait>
// A message that is in the index but does not read back whole ends the node
// with status 3 and a line on standard output. --mark only counts one message
// from user record FROM to user record TO in conference CONF, as a post does
// after storing it, and ends. --retry shortens the node's patience (by default
// it waits half a minute for a file or a missing index record). --index says
// how a post writes its header and index record: "unit" (the default) as
// lobrax does, in its append unit; "at-header" and "append" as a node that
// knows no unit writes them: the header after the last header, then the
// index record at the header's place, or after the last index record.
#include "crc.h"
#include "os.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

FILE *logf;
unsigned rng;
int waited;

unsigned next_rand() {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 8) & 0xffffff;
}

unsigned max_pause = 4; // ms

enum index_way { IN_UNIT, AT_HEADER, APPENDED };
index_way way = IN_UNIT;

void pause_a_little() {
    os_delay(1 + next_rand() % max_pause);
}

// CLOCK_MONOTONIC milliseconds, comparable with the test's steady clock.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void txt_path(char *buf, size_t n, int c) {
    form_path(buf, n, "%s\\MWORK\\M%04d.TXT", vorpex_dir, c);
}

// Opens a conference's text file for a post, as a node does: deny write, and
// waiting as long as another process (the import, for a whole conference run)
// holds it so.
FILE *open_text_for_post(int c) {
    char path[PATH_LEN];
    txt_path(path, sizeof path, c);
    FILE *f = os_shared_open(path, "r+b", SH_DENYWR);
    if (!f && errno == EACCES) {
        waited++;
        f = fsopen(path, "r+b", SH_DENYWR);
    }
    if (!f) fatal("node: cannot open %s for a post\n", path);
    return f;
}

std::string user_name(int n) {
    open_user();
    read_user(n);
    fclose(ufile);
    ufile = nullptr;
    char name[sizeof USERDATA.uname + 1] = {};
    memcpy(name, USERDATA.uname, sizeof USERDATA.uname);
    return name;
}

void post(int node, int round, int c, int k, int nusers) {
    int from = 1 + int(next_rand() % unsigned(nusers));
    int to = 1 + int(next_rand() % unsigned(nusers));
    std::string fname = user_name(from), tname = user_name(to);
    char subject[41];
    snprintf(subject, sizeof subject, "N%d R%d C%d #%d", node, round, c, k);

    // The stored text: a few lines, each ended by a NUL.
    std::string text;
    text += std::string("Posted on node ") + std::to_string(node) + '\0';
    text += std::string(subject) + '\0';
    for (int i = 0, n = 1 + int(next_rand() % 6); i < n; i++)
        text += "line " + std::to_string(i) + " of a local message, " +
                std::to_string(next_rand()) + '\0';
    memcpy(inbuffer, text.data(), text.size());
    ilength = int16_t(text.size());
    if (!compress_text()) fatal("node: a post does not compress\n");

    FILE *file = open_text_for_post(c);
    if (fseek(file, 0, SEEK_END) != 0) fatal("node: seek in the text file\n");
    long offset = ftell(file);
    if (offset < 0 || !write_text_entry(file)) fatal("node: text write failed\n");

    memset(&MPTRDATA, 0, sizeof MPTRDATA);
    snprintf(MPTRDATA.date, sizeof MPTRDATA.date, "01/16/95 10:%02u", unsigned(k) % 60u);
    snprintf(MPTRDATA.from, sizeof MPTRDATA.from, "%s", fname.c_str());
    snprintf(MPTRDATA.to, sizeof MPTRDATA.to, "%s", tname.c_str());
    memcpy(MPTRDATA.subject, subject, sizeof subject);
    MPTRDATA.echo = 1;
    MPTRDATA.offset = int32_t(offset);

    open_mconf();
    MPTRDATA.number = raise_highest(c);
    fclose(mcfile);
    mcfile = nullptr;
    MIDXDATA.fromcrc = crc32(MPTRDATA.from);
    MIDXDATA.tocrc = crc32(MPTRDATA.to);
    MIDXDATA.number = MPTRDATA.number;
    MIDXDATA.origin = 0;
    open_mptr(c);
    open_midx(c);
    if (way == IN_UNIT) {
        append_message_records();
    } else {
        int32_t n = mptr_numrecords() + 1;
        save_mptr(n);
        write_midx(way == AT_HEADER ? n : midx_numrecords() + 1);
    }
    fclose(mpfile);
    fclose(mifile);
    mpfile = mifile = nullptr;
    fclose(file);

    raise_mtoday();
    update_from_to(MIDXDATA.fromcrc, MIDXDATA.tocrc, c);
    fprintf(logf, "post %d %ld %d %d %lld %s\n", c, long(MPTRDATA.number), from, to, now_ms(),
            subject);
    fflush(logf);
}

// Reads one message the index already lists; it must be whole.
void read_one(int c) {
    open_midx(c);
    int32_t n = midx_numrecords();
    if (n == 0) {
        fclose(mifile);
        mifile = nullptr;
        return;
    }
    int32_t k = 1 + int32_t(next_rand() % unsigned(n));
    read_midx(k);
    open_mptr(c);
    read_mptr(k);
    fclose(mpfile);
    fclose(mifile);
    mpfile = mifile = nullptr;
    if (MPTRDATA.number != MIDXDATA.number) {
        printf("node: conference %d record %ld: header number %ld, index number %ld\n", c, long(k),
               long(MPTRDATA.number), long(MIDXDATA.number));
        exit(3);
    }
    char path[PATH_LEN];
    txt_path(path, sizeof path, c);
    FILE *file = fsopen(path, "rb", SH_DENYNO);
    if (!file || !expand_text(file, MPTRDATA.offset)) {
        printf("node: conference %d message %ld (offset %ld) does not read back\n", c,
               long(MPTRDATA.number), long(MPTRDATA.offset));
        exit(3);
    }
    fclose(file);
    fprintf(logf, "read %d %ld %ld\n", c, long(k), long(MPTRDATA.number));
}

void update_user(int nusers) {
    int n = 1 + int(next_rand() % unsigned(nusers));
    open_user();
    uint32_t key = uint32_t(n - 1) * sizeof(usedata);
    if (!fsunit_lock(ufile, key)) fatal("node: user %d stays locked\n", n);
    read_user(n);
    USERDATA.timeson = int16_t(USERDATA.timeson + 1);
    pause_a_little(); // a node takes its time between reading and saving
    save_user(n);
    fsunit_unlock(ufile, key);
    fclose(ufile);
    ufile = nullptr;
    fprintf(logf, "user %d\n", n);
    fflush(logf);
}

std::vector<int> parse_list(const char *s) {
    std::vector<int> out;
    while (*s) {
        out.push_back(atoi(s));
        const char *comma = strchr(s, ',');
        if (!comma) break;
        s = comma + 1;
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: node_sim <kestal-dir> <node> <rounds> <log-file> [options]\n");
        return 2;
    }
    snprintf(vorpex_dir, sizeof vorpex_dir, "%s", argv[1]);
    int node = atoi(argv[2]), rounds = atoi(argv[3]);
    const char *wait_for = nullptr;
    std::vector<int> confs = {1};
    int posts = 1;
    std::vector<int> mark;
    int reads = 4;
    rng = unsigned(node) * 7919u + 1u;
    // A node waits as long as it takes: the import may hold a conference's
    // text file for its whole run.
    os_retry_attempts = 6000;
    os_retry_delay_ms = 5;
    for (int i = 5; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--wait-for")
            wait_for = argv[i + 1];
        else if (opt == "--confs")
            confs = parse_list(argv[i + 1]);
        else if (opt == "--posts")
            posts = atoi(argv[i + 1]);
        else if (opt == "--pause")
            max_pause = unsigned(atoi(argv[i + 1])) + 1u;
        else if (opt == "--mark")
            mark = parse_list(argv[i + 1]);
        else if (opt == "--seed")
            rng = unsigned(strtoul(argv[i + 1], nullptr, 10));
        else if (opt == "--reads")
            reads = atoi(argv[i + 1]);
        else if (opt == "--index") {
            std::string w = argv[i + 1];
            if (w != "unit" && w != "at-header" && w != "append") return 2;
            way = w == "unit" ? IN_UNIT : w == "at-header" ? AT_HEADER : APPENDED;
        } else if (opt == "--retry" &&
                 sscanf(argv[i + 1], "%d,%u", &os_retry_attempts, &os_retry_delay_ms) != 2)
            return 2;
    }
    logf = fopen(argv[4], "w");
    if (!logf) return 2;

    inbuffer = static_cast<char *>(calloc(1, TEXT_BUF_SIZE));
    outbuffer = static_cast<char *>(calloc(1, TEXT_BUF_SIZE));
    workbuffer = static_cast<char *>(calloc(1, TEXT_BUF_SIZE));

    if (wait_for) {
        struct stat st;
        for (int i = 0; i < 30000 && stat(wait_for, &st) != 0; i++) os_delay(1);
    }

    open_user();
    int nusers = int(user_numrecords());
    fclose(ufile);
    ufile = nullptr;
    if (nusers < 1) fatal("node: the board has no users\n");

    if (mark.size() == 3) {
        std::string from = user_name(mark[1]), to = user_name(mark[2]);
        update_from_to(crc32(from.c_str()), crc32(to.c_str()), mark[0]);
        fprintf(logf, "marked %d %d %d\n", mark[0], mark[1], mark[2]);
    }
    for (int r = 1; r <= rounds; r++) {
        int k = 0;
        // Each node goes round the conferences from a place of its own.
        for (size_t i = 0; i < confs.size(); i++) {
            int c = confs[(i + size_t(node)) % confs.size()];
            for (int p = 0; p < posts; p++) {
                post(node, r, c, ++k, nusers);
                pause_a_little();
            }
        }
        for (int i = 0; i < reads; i++) {
            read_one(confs[next_rand() % confs.size()]);
            pause_a_little();
        }
        for (int i = 0; i < 2; i++) update_user(nusers);
    }
    fprintf(logf, "waited %d\n", waited);
    fclose(logf);
    return 0;
}
