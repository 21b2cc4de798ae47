// An independent implementation of the implode format (Debian's libstorm),
// used only by tests as an interoperability oracle.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" unsigned int implode(unsigned int (*read_buf)(char *, unsigned int *, void *),
                                void (*write_buf)(char *, unsigned int *, void *), char *work_buf,
                                void *param, unsigned int *type, unsigned int *dsize);
extern "C" unsigned int explode(unsigned int (*read_buf)(char *, unsigned int *, void *),
                                void (*write_buf)(char *, unsigned int *, void *), char *work_buf,
                                void *param);

namespace oracle {

struct io {
    const std::string *in;
    size_t pos;
    std::string out;
};

inline unsigned int read_cb(char *buf, unsigned int *size, void *p) {
    auto *s = static_cast<io *>(p);
    size_t n = std::min<size_t>(*size, s->in->size() - s->pos);
    memcpy(buf, s->in->data() + s->pos, n);
    s->pos += n;
    return unsigned(n);
}

inline void write_cb(char *buf, unsigned int *size, void *p) {
    static_cast<io *>(p)->out.append(buf, *size);
}

inline std::string compress(const std::string &text, unsigned type = 1, unsigned dsize = 1024) {
    io s{&text, 0, {}};
    std::vector<char> work(40000);
    implode(read_cb, write_cb, work.data(), &s, &type, &dsize);
    return s.out;
}

inline std::string expand(const std::string &stream) {
    io s{&stream, 0, {}};
    std::vector<char> work(40000);
    explode(read_cb, write_cb, work.data(), &s);
    return s.out;
}

} // namespace oracle
