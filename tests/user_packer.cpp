// user_packer: a board's user packer as the tests need one. It holds one lock
// the import takes (so that the import stops at a known message and stays
// stopped), changes the user files while it holds it, and lets go.
//
//   user_packer <kestal-dir> <conf> <hold> <change> <ready-file> <go-file>
//
// hold (taken first; then ready-file is created):
//   sender:NAME  the unit of NAME's record in USERS.DAT, which the import
//                takes to raise a sender's count
//   mark:NAME    the unit of NAME's count in M<conf>.WAT, taken to raise an
//                addressee's waiting mark
//   text:OFFSET  the byte at OFFSET of M<conf>.TXT, read-locked: the import's
//                write of the text that covers it waits
// change (made once go-file exists, before the hold is let go):
//   remove:NAME  USERS.DAT without NAME's record, USERS.IDX and M<conf>.WAT
//                made to match; each a new file renamed over the old
//   add:NAME     a new user NAME at record 1, the others one record further;
//                likewise by rename
//   reverse      the users in reverse order, in the same files: USERS.DAT
//                and M<conf>.WAT rewritten record by record under record
//                locks, USERS.IDX through a shared mapping (which gives no
//                notice of change)
// Exit 0 when all of it was done, 2 on a wrong command line, 3 on a failure.
#include "crc.h"
#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string mwork;
int conf;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "user_packer: %s\n", what);
    exit(3);
}

std::string wat_name() {
    char name[16];
    snprintf(name, sizeof name, "M%04d.WAT", conf);
    return name;
}

std::string read_whole(const std::string &name) {
    FILE *f = fopen((mwork + "/" + name).c_str(), "rb");
    if (!f) fail(("cannot read " + name).c_str());
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
    return out;
}

template <typename T> std::vector<T> records(const std::string &name) {
    std::string bytes = read_whole(name);
    std::vector<T> out(bytes.size() / sizeof(T));
    memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

std::string name_of(const usedata &u) {
    return std::string(u.uname, strnlen(u.uname, sizeof u.uname));
}

int record_of(const std::string &name) {
    std::vector<usedata> users = records<usedata>("USERS.DAT");
    for (size_t i = 0; i < users.size(); i++)
        if (name_of(users[i]) == name) return int(i + 1);
    fail(("no user " + name).c_str());
}

// The index the board keeps for users in this order: sorted by name CRC.
std::vector<userindex> index_of(const std::vector<usedata> &users) {
    std::vector<userindex> idx;
    for (size_t i = 0; i < users.size(); i++)
        idx.push_back({crc32(name_of(users[i]).c_str()), int16_t(i + 1)});
    std::stable_sort(idx.begin(), idx.end(), [](auto &a, auto &b) { return a.crc < b.crc; });
    return idx;
}

// The board in the new order by names: order[i] is the old record of new
// record i + 1, or 0 for a new user named added.
struct user_files {
    std::vector<usedata> users;
    std::vector<int16_t> marks;
};

user_files reordered(const std::vector<int> &order, const std::string &added) {
    std::vector<usedata> old = records<usedata>("USERS.DAT");
    std::vector<int16_t> old_marks = records<int16_t>(wat_name());
    user_files out;
    for (int from : order) {
        usedata u{};
        int16_t mark = 0;
        if (from > 0) {
            u = old[size_t(from - 1)];
            if (size_t(from) <= old_marks.size()) mark = old_marks[size_t(from - 1)];
        } else {
            snprintf(u.uname, sizeof u.uname, "%s", added.c_str());
        }
        out.users.push_back(u);
        out.marks.push_back(mark);
    }
    return out;
}

template <typename T> void put_by_rename(const std::string &name, const std::vector<T> &recs) {
    std::string target = mwork + "/" + name;
    if (os_replace_file(target, target + ".NEW", recs.data(), recs.size() * sizeof(T), 0644) != 0)
        fail(("cannot put a new " + name + " in place").c_str());
}

template <typename T> void rewrite_in_place(const std::string &name, const std::vector<T> &recs) {
    FILE *f = fsopen((mwork + "/" + name).c_str(), "r+b", SH_DENYNO);
    if (!f) fail(("cannot open " + name).c_str());
    for (size_t i = 0; i < recs.size(); i++)
        if (fswrite_at(&recs[i], sizeof(T), 1, long(i * sizeof(T)), f) != 1)
            fail(("cannot write " + name).c_str());
    fclose(f);
}

// USERS.IDX rewritten through a shared mapping, as a packer that maps it does.
void map_index(const std::vector<userindex> &idx) {
    std::string path = mwork + "/USERS.IDX";
    size_t n = idx.size() * sizeof(userindex);
    int fd = open(path.c_str(), O_RDWR);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || size_t(st.st_size) != n)
        fail("USERS.IDX is not as expected");
    void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) fail("cannot map USERS.IDX");
    memcpy(m, idx.data(), n);
    if (msync(m, n, MS_SYNC) != 0) fail("cannot sync USERS.IDX");
    munmap(m, n);
    close(fd);
}

void change(const std::string &how) {
    size_t nusers = records<usedata>("USERS.DAT").size();
    std::vector<int> order;
    std::string arg = how.substr(how.find(':') + 1);
    if (how.rfind("remove:", 0) == 0) {
        int gone = record_of(arg);
        for (int i = 1; i <= int(nusers); i++)
            if (i != gone) order.push_back(i);
    } else if (how.rfind("add:", 0) == 0) {
        order.push_back(0);
        for (int i = 1; i <= int(nusers); i++) order.push_back(i);
    } else if (how == "reverse") {
        for (int i = int(nusers); i >= 1; i--) order.push_back(i);
    } else {
        fail("unknown change");
    }
    user_files now = reordered(order, arg);
    if (how == "reverse") {
        rewrite_in_place("USERS.DAT", now.users);
        rewrite_in_place(wat_name(), now.marks);
        map_index(index_of(now.users));
    } else {
        put_by_rename("USERS.DAT", now.users);
        put_by_rename("USERS.IDX", index_of(now.users));
        put_by_rename(wat_name(), now.marks);
    }
}

// Takes the hold; the stream it is held on (closed when it is let go).
FILE *hold(const std::string &what) {
    std::string arg = what.substr(what.find(':') + 1);
    if (what.rfind("sender:", 0) == 0) {
        FILE *f = fsopen((mwork + "/USERS.DAT").c_str(), "r+b", SH_DENYNO);
        if (!f || !os_unit_lock(f, uint32_t(record_of(arg) - 1) * sizeof(usedata)))
            fail("cannot hold the sender's record");
        return f;
    }
    if (what.rfind("mark:", 0) == 0) {
        FILE *f = fsopen((mwork + "/" + wat_name()).c_str(), "r+b", SH_DENYNO);
        if (!f || !os_unit_lock(f, uint32_t(record_of(arg) - 1) * 2u))
            fail("cannot hold the waiting mark");
        return f;
    }
    if (what.rfind("text:", 0) == 0) {
        char txt[16];
        snprintf(txt, sizeof txt, "M%04d.TXT", conf);
        FILE *f = fsopen((mwork + "/" + txt).c_str(), "rb", SH_DENYNO);
        if (!f || !os_lock(f, uint32_t(strtoul(arg.c_str(), nullptr, 10)), 1))
            fail("cannot hold the text");
        return f;
    }
    fail("unknown hold");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: user_packer <kestal-dir> <conf> <hold> <change> <ready> <go>\n");
        return 2;
    }
    mwork = std::string(argv[1]) + "/MWORK";
    conf = atoi(argv[2]);
    FILE *held = hold(argv[3]);
    FILE *ready = fopen(argv[5], "w");
    if (!ready) fail("cannot say it is ready");
    fclose(ready);
    struct stat st;
    for (int i = 0; i < 120000 && stat(argv[6], &st) != 0; i++) os_delay(1);
    if (stat(argv[6], &st) != 0) fail("never told to go");
    change(argv[4]);
    fclose(held);
    return 0;
}
