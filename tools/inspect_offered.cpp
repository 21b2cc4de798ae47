// lobrax-inspect offered: the conferences the hub offers (the CONTROL.DAT of
// its last packet, kept by the import as <ID>.CTL), each with where the map
// puts it, and for the unmapped ones a CONF= line to start from. Reads
// <ID>.CTL, <ID>.CFG and the board's conference names only.
//
// Map (doc/DESIGN.md): a tool; calls the records and below.
#include "inspect.h"

#include "hub_control.h"
#include "os.h"
#include "run_context.h"
#include "umess.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace inspect {

namespace {

// Letters and digits, in lower case: names compared so.
std::string plain(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') out += char(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += char(c);
    }
    return out;
}

bool local_mapped(int local) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][0] == local) return true;
    return false;
}

// The local conference whose name matches a hub conference's, 0 for none: the
// same name, else (a hub name of 4 or more letters) a name that starts with
// it, since hubs cut their names short. One the map uses already is passed.
int matching_local(const std::string &hub_name, const std::vector<std::string> &locals) {
    std::string want = plain(hub_name);
    if (want.empty()) return 0;
    int prefix = 0;
    for (size_t i = 0; i < locals.size(); i++) {
        int local = int(i) + 1;
        if (local_mapped(local)) continue;
        std::string have = plain(locals[i]);
        if (have == want) return local;
        if (!prefix && want.size() >= 4 && have.compare(0, want.size(), want) == 0) prefix = local;
    }
    return prefix;
}

// The row of the map that takes a hub conference (the first, as the import),
// or -1.
int map_row(int hubconf) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][1] == hubconf) return i;
    return -1;
}

std::string local_name(const std::vector<std::string> &locals, int c) {
    if (c < 1 || size_t(c) > locals.size()) return "no such local conference";
    return cp437_to_utf8(locals[size_t(c) - 1]);
}

} // namespace

int cmd_offered(const std::string &id) {
    if (!load_hub_config(id)) return 1;
    control_dat offered;
    if (!read_offered(offered)) {
        if (errno == ENOENT)
            fprintf(stderr,
                    "lobrax-inspect: there is no %s: an import of the hub's packet keeps its "
                    "CONTROL.DAT there\n",
                    offered_name().c_str());
        else
            fprintf(stderr, "lobrax-inspect: cannot read %s: %s\n", offered_name().c_str(),
                    errno == EFBIG ? "larger than 4 MiB" : strerror(errno));
        return 1;
    }
    int32_t n = open_board_conferences();
    if (n < 0) return 1;
    std::vector<std::string> locals;
    for (int32_t c = 1; c <= n; c++) {
        read_mconf(c);
        locals.emplace_back(MCONFDATA.desc, strnlen(MCONFDATA.desc, sizeof MCONFDATA.desc));
    }
    fclose(mcfile);
    mcfile = nullptr;
    printf("Conferences hub %s offers (%s, from %s):\n", host_id, offered_name().c_str(),
           cp437_to_utf8(offered.bbs).c_str());
    printf(" Hub conf  Name                  Mapped to\n");
    for (const offered_conf &o : offered.confs) {
        std::string name = cp437_to_utf8(o.name);
        printf("%9d  %-20s  ", int(o.number), name.c_str());
        int row = map_row(o.number);
        if (o.number == 0) {
            printf("(the hub's mail)\n");
        } else if (row >= 0) {
            printf("%d (%s)\n", CONFS[row][0], local_name(locals, CONFS[row][0]).c_str());
        } else if (int local = matching_local(o.name, locals)) {
            printf("no      CONF=%d,%d\n", local, int(o.number));
        } else {
            printf("no      ; no local conference of that name: make one, then "
                   "CONF=<local>,%d\n",
                   int(o.number));
        }
    }
    if (!offered.problem.empty())
        printf("Warning: %s is damaged: %s; the list above is what could be read.\n",
               offered_name().c_str(), offered.problem.c_str());
    return 0;
}

} // namespace inspect
