// reset.exe <ID>: brings <ID>.HGH in the current directory up to date, one high
// message pointer per conference, each set to the conference's newest message,
// so that messages already in the base are not exported again.
#include "lobrax.h"
#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    // Past a file-size limit a write fails (EFBIG) and is reported, not a kill.
    signal(SIGXFSZ, SIG_IGN);
    if (argc < 2) {
        printf("Usage: reset.exe <ID>\n");
        return 1;
    }
    os_init();
    std::string id(argv[1]);
    for (char &c : id)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    strip_spaces(id.data());
    id.resize(strlen(id.c_str()));
    if (id.size() >= HOST_ID_LEN) {
        printf("reset.exe: the hub ID may be at most %d characters long\n", HOST_ID_LEN - 1);
        return 1;
    }
    memcpy(host_id, id.c_str(), id.size() + 1);
    read_lobrax_cfg();

    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\MCONF.DAT", vorpex_dir);
    FILE *mc = fsopen(path, "rb", SH_DENYNO);
    if (!mc) {
        printf("reset.exe: Unable to open: %s\n", os_path(path).c_str());
        return 1;
    }
    fseek(mc, 0, SEEK_END);
    long n = ftell(mc) / long(sizeof(messconf));
    std::vector<int32_t> highs;
    highs.reserve(size_t(n));
    for (long i = 0; i < n; i++) {
        messconf rec;
        if (fseek(mc, i * long(sizeof rec), SEEK_SET) != 0 ||
            fsread(&rec, sizeof rec, 1, mc) != 1) {
            printf("reset.exe: Disk read error: %s\n", os_path(path).c_str());
            return 1;
        }
        highs.push_back(rec.highest);
    }
    fclose(mc);

    char hgh[HOST_ID_LEN + 8];
    snprintf(hgh, sizeof hgh, "%s.HGH", host_id);
    FILE *f = fsopen_or_create(hgh, SH_DENYNO);
    if (!f) {
        printf("reset.exe: Unable to open: %s\n", os_path(hgh).c_str());
        return 1;
    }
    bool ok = fseek(f, 0, SEEK_SET) == 0;
    for (size_t i = 0; ok && i < highs.size(); i++) ok = fswrite(&highs[i], 4, 1, f) == 1;
    // Exactly one pointer per conference: a longer old file is cut.
    ok = ok && ftruncate(fileno(f), off_t(highs.size() * 4)) == 0;
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        printf("reset.exe: Disk write error: %s\n", os_path(hgh).c_str());
        return 1;
    }
    printf("%s.HGH updated: %zu conference pointers\n", host_id, highs.size());
    return 0;
}
