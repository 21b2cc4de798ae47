// The compression kit against libstorm, in one run: compressed size, IMPLODE
// and EXPLODE throughput, at type 1 / 1024 (what the system writes), on
// message text, and how far our size is from the smallest stream the format
// allows for the same input. The summary at the end gives the ratios ours :
// optimum and ours : libstorm.
//
// Corpora: "messages", the license texts under /usr/share/common-licenses cut
// into pieces of 200 to 4000 bytes, each compressed on its own as the board's
// entries are; "texts", the same files whole.
//
//   kit_bench --corpus DIR [benchmark flags]
//
// takes the regular files of DIR instead (sorted by name; "texts" is them
// whole, "messages" them cut the same way). The environment variable
// KIT_BENCH_CORPUS=DIR does the same. --corpus is taken out of the arguments
// before Google Benchmark reads them; every other flag is its own.
//
// The optimum is exact: the codes are fixed, so the cheapest stream is a
// shortest path over the input, tried with every literal and every (length,
// distance) pair that matches (see optimum()). Before timing anything the
// run checks it: against a brute force over every parse of tiny inputs, by
// writing the optimal path as a stream that both expanders must read back
// to the input at exactly the predicted size, and by IMPLODE never coming
// out below it. Any failure ends the run with status 1.
//
// Speeds are ratios of CPU time (the median when repeated), ours and
// libstorm's from the same run. On a shared machine, repeat and interleave:
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//
// Build in Release (no sanitizers) to measure, e.g.
//   cmake -S . -B build-kit-rel -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-kit-rel --target kit_bench && build-kit-rel/kit_bench
#include "compress.h"
#include "kit_harness.h"
#include "kit_tables.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

using kit_harness::Bytes;

namespace {

struct Corpus {
    std::vector<Bytes> items;
    size_t bytes = 0;
};

Corpus load_texts(const std::filesystem::path &dir) {
    Corpus c;
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto &p : files) {
        std::ifstream in(p, std::ios::binary);
        c.items.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        c.bytes += c.items.back().size();
    }
    return c;
}

// Message sizes spread over 200..4000 bytes, the same every run.
Corpus cut_messages(const Corpus &texts) {
    Corpus c;
    unsigned seed = 12345;
    for (const Bytes &t : texts.items)
        for (size_t pos = 0; pos < t.size();) {
            seed = seed * 1103515245u + 12345u;
            size_t n = std::min<size_t>(200 + (seed >> 8) % 3801, t.size() - pos);
            c.items.emplace_back(t.begin() + pos, t.begin() + pos + n);
            c.bytes += n;
            pos += n;
        }
    return c;
}

// --- The exact optimum ---
//
// A token's price in bits is fixed by the format: a literal is a flag bit and
// its code (type 1) or the plain byte (type 0); a match is a flag bit, the
// length's code and extra bits, the code of the distance's high six bits and
// its low bits (2 for length 2, so length 2 reaches 256 back; else 4/5/6 by
// dictionary). With no state carried from token to token, the smallest stream
// is the cheapest path from the start of the input to its end, where each
// token is an edge.

struct Token {
    unsigned len, dist; // dist 0: a literal, len 1
};

unsigned lit_price(unsigned type, uint8_t c) {
    return 1 + (type == CMP_ASCII ? kit::lit_bits[c] : 8u);
}
unsigned len_price(unsigned len) {
    unsigned s = kit::len_symbol[len];
    return 1 + kit::len_bits[s] + kit::len_extra[s];
}
// 0 when the distance cannot be sent with this length.
unsigned dist_price(unsigned len, unsigned dist, unsigned dbits) {
    unsigned lb = len == 2 ? 2 : dbits, s = (dist - 1) >> lb;
    return s < 64 ? kit::dist_bits[s] + lb : 0;
}
// The stream IMPLODE writes around `bits` of tokens: 16 header bits, the
// 16-bit end code, zeros to the byte; empty input gets a spare byte.
size_t stream_bytes(size_t n, uint64_t bits) {
    return n == 0 ? 5 : (16 + bits + 16 + 7) / 8;
}

struct Optimum {
    uint64_t bits = 0; // of the tokens alone
    size_t bytes = 0;  // of the whole stream
    std::vector<Token> path;
};

// best[p] = cheapest coding of in[p..], computed from the end backwards, over
// a literal and every (length, distance) that matches at p: every distance up
// to the dictionary size (and the start of the input), every length from 2 to
// what matches there (at most 518). run[d] is how far in[p..] agrees with
// in[p-d..], carried over from p + 1, so no pair needs a search.
//
// Pricing each pair one by one costs dictionary size times the match lengths
// per position, too slow on long repeats. But past length 2 a distance's
// price does not depend on the length, so for distance d the best of lengths
// 3..run[d] is dist_price(d) plus the least of len_price(l) + best[p + l] over
// l = 3..run[d]: a prefix minimum, the same for every d. With it each pair is
// still in the minimum, at a cost per position of the dictionary size plus
// the longest match. naive prices every pair on its own instead (to check).
Optimum optimum(const Bytes &in, unsigned type, unsigned dsize, bool naive = false) {
    constexpr uint64_t kNever = ~uint64_t(0) >> 1;
    const unsigned dbits = kit::dict_bits(dsize);
    const size_t n = in.size();
    std::vector<uint64_t> best(n + 1, 0);
    std::vector<Token> choice(n + 1);
    std::vector<uint16_t> run(dsize + 1, 0);
    // prefix[m] = least len_price(l) + best[p + l] over l = 3..m, at length at[m].
    std::vector<uint64_t> prefix(kit::max_match + 1);
    std::vector<unsigned> at(kit::max_match + 1);
    for (size_t p = n; p-- > 0;) {
        best[p] = lit_price(type, in[p]) + best[p + 1];
        choice[p] = {1, 0};
        auto offer = [&](uint64_t c, unsigned l, unsigned d) {
            if (c < best[p]) {
                best[p] = c;
                choice[p] = {l, d};
            }
        };
        // Distances past the start of the input keep run 0 from the first p.
        const unsigned reach = unsigned(std::min<size_t>(dsize, p));
        const uint8_t c = in[p], *q = in.data() + p;
        uint16_t longest = 0;
        for (unsigned d = 1; d <= reach; ++d) {
            uint16_t r = q[-ptrdiff_t(d)] == c
                             ? uint16_t(std::min<unsigned>(run[d] + 1, kit::max_match))
                             : 0;
            run[d] = r;
            longest = std::max(longest, r);
        }
        prefix[2] = kNever;
        for (unsigned m = 3; m <= longest; ++m) {
            uint64_t c = len_price(m) + best[p + m];
            bool less = c < prefix[m - 1];
            prefix[m] = less ? c : prefix[m - 1];
            at[m] = less ? m : at[m - 1];
        }
        for (unsigned d = 1; d <= reach; ++d) {
            if (run[d] < 2) continue;
            if (unsigned dp = dist_price(2, d, dbits)) offer(len_price(2) + dp + best[p + 2], 2, d);
            if (naive) {
                for (unsigned l = 3; l <= run[d]; ++l)
                    offer(len_price(l) + dist_price(l, d, dbits) + best[p + l], l, d);
            } else if (run[d] >= 3) {
                offer(prefix[run[d]] + dist_price(3, d, dbits), at[run[d]], d);
            }
        }
    }
    Optimum o;
    o.bits = best[0];
    o.bytes = stream_bytes(n, o.bits);
    for (size_t p = 0; p < n; p += choice[p].len) o.path.push_back(choice[p]);
    return o;
}

// The cheapest parse by trying every one, with no table: only for a few bytes.
uint64_t brute_force(const Bytes &in, size_t p, unsigned type, unsigned dsize) {
    const size_t n = in.size();
    if (p == n) return 0;
    uint64_t best = lit_price(type, in[p]) + brute_force(in, p + 1, type, dsize);
    for (size_t d = 1; d <= std::min<size_t>(p, dsize); ++d)
        for (size_t l = 2; l <= std::min<size_t>(kit::max_match, n - p); ++l) {
            // What the expander copies: output so far is the input so far.
            bool same = true;
            for (size_t i = 0; i < l; ++i) same = same && in[p + i] == in[p + i - d];
            unsigned dp = same ? dist_price(unsigned(l), unsigned(d), kit::dict_bits(dsize)) : 0;
            if (dp)
                best = std::min<uint64_t>(best, len_price(unsigned(l)) + dp +
                                                    brute_force(in, p + l, type, dsize));
        }
    return best;
}

// A plain writer of a chosen path, sharing nothing with IMPLODE's but the code
// tables, so that the expanders can confirm the prices above.
Bytes write_path(const std::vector<Token> &path, const Bytes &in, unsigned type, unsigned dsize) {
    const unsigned dbits = kit::dict_bits(dsize);
    Bytes out;
    uint32_t acc = 0;
    unsigned have = 0;
    auto put = [&](uint32_t v, unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            acc |= ((v >> i) & 1u) << have;
            if (++have == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = have = 0;
            }
        }
    };
    auto put_len = [&](unsigned len) {
        unsigned s = kit::len_symbol[len];
        put(1, 1);
        put(kit::len_code[s], kit::len_bits[s]);
        put(len - kit::len_base[s], kit::len_extra[s]);
    };
    put(type, 8);
    put(dbits, 8);
    size_t p = 0;
    for (const Token &t : path) {
        if (t.dist == 0) {
            put(0, 1);
            if (type == CMP_ASCII)
                put(kit::lit_code[in[p]], kit::lit_bits[in[p]]);
            else
                put(in[p], 8);
        } else {
            put_len(t.len);
            unsigned lb = t.len == 2 ? 2 : dbits, x = t.dist - 1;
            put(kit::dist_code[x >> lb], kit::dist_bits[x >> lb]);
            put(x & ((1u << lb) - 1), lb);
        }
        p += t.len;
    }
    put_len(kit::end_code);
    if (have) put(0, 8 - have);
    if (in.empty()) put(0, 8);
    return out;
}

// --- Checks of the optimum, run before the timing ---

struct Checks {
    unsigned failed = 0;
    void fail(const char *what, size_t n, unsigned type, unsigned dsize, size_t got, size_t want) {
        if (++failed <= 10)
            std::fprintf(stderr,
                         "CHECK FAILED: %s (input %zu bytes, type %u, dict %u: %zu vs %zu)\n", what,
                         n, type, dsize, got, want);
    }
    // The optimal path is a real stream of the predicted size, read back right
    // by both expanders, and IMPLODE's stream is no smaller.
    void stream(const Bytes &in, unsigned type, unsigned dsize, const Optimum &o, size_t ours) {
        Bytes s = write_path(o.path, in, type, dsize);
        if (s.size() != o.bytes)
            fail("optimal path writes another size", in.size(), type, dsize, s.size(), o.bytes);
        auto back = kit_harness::ours_explode(s);
        if (back.rc != CMP_NO_ERROR || back.out != in)
            fail("EXPLODE misreads the optimal path", in.size(), type, dsize, back.out.size(),
                 in.size());
        auto theirs = kit_harness::storm_explode(s);
        if (theirs.rc != 0 || theirs.out != in)
            fail("libstorm misreads the optimal path", in.size(), type, dsize, theirs.out.size(),
                 in.size());
        if (ours < o.bytes)
            fail("IMPLODE below the optimum", in.size(), type, dsize, ours, o.bytes);
    }
};

constexpr unsigned kTypes[] = {CMP_BINARY, CMP_ASCII};
constexpr unsigned kSizes[] = {1024, 2048, 4096};

// Tiny inputs against the brute force, small ones against IMPLODE, at every
// type and dictionary size. Counts the inputs tried, and of them the tiny.
size_t check_small(Checks &ck, size_t &brute) {
    std::vector<Bytes> tiny;
    for (unsigned n = 0; n <= 7; ++n) // every string over two letters
        for (unsigned bits = 0; bits < (1u << n); ++bits) {
            Bytes b(n);
            for (unsigned i = 0; i < n; ++i) b[i] = (bits >> i) & 1 ? 'a' : 'e';
            tiny.push_back(b);
        }
    std::mt19937 rng(7);
    const uint8_t letters[] = {'e', 't', ' ', 'q', 0x00, 0x80, 0xFF};
    for (unsigned k = 0; k < 300; ++k) {
        Bytes b(8 + rng() % 3);
        unsigned span = 2 + rng() % 6;
        for (auto &c : b) c = letters[rng() % span];
        tiny.push_back(b);
    }
    size_t tried = 0;
    for (const Bytes &b : tiny)
        for (unsigned type : kTypes)
            for (unsigned dsize : kSizes) {
                Optimum o = optimum(b, type, dsize);
                uint64_t want = brute_force(b, 0, type, dsize);
                if (o.bits != want)
                    ck.fail("optimum is not the brute force's", b.size(), type, dsize, o.bits,
                            want);
                ck.stream(b, type, dsize, o, kit_harness::ours_implode(b, type, dsize).out.size());
                ++tried;
            }
    brute = tried;
    // Longer ones, reaching the limits of the distances, with long repeats.
    for (unsigned k = 0; k < 24; ++k) {
        Bytes b(1 + rng() % 4500);
        unsigned span = 1 + rng() % (k % 3 == 0 ? 4 : 40);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = i > 300 && rng() % 4 == 0 ? b[i - 1 - rng() % 300]
                                             : static_cast<uint8_t>(' ' + rng() % span);
        for (unsigned type : kTypes)
            for (unsigned dsize : kSizes) {
                Optimum o = optimum(b, type, dsize);
                ck.stream(b, type, dsize, o, kit_harness::ours_implode(b, type, dsize).out.size());
                if (span > 4 && dsize == 1024) {
                    uint64_t naive = optimum(b, type, dsize, true).bits;
                    if (naive != o.bits)
                        ck.fail("optimum differs priced pair by pair", b.size(), type, dsize,
                                o.bits, naive);
                }
                ++tried;
            }
    }
    return tried;
}

// Fixed buffers and plain callbacks, so the timing is the codec's alone.
struct Buf {
    const uint8_t *in;
    size_t len, pos;
    uint8_t *out;
    size_t out_len;
};
Buf g_buf;
alignas(16) char g_work[kit_harness::kStormWork];
std::vector<uint8_t> g_out(1 << 20);

uint16_t our_read(char *b, uint16_t *size) {
    size_t n = std::min<size_t>(*size, g_buf.len - g_buf.pos);
    std::memcpy(b, g_buf.in + g_buf.pos, n);
    g_buf.pos += n;
    return static_cast<uint16_t>(n);
}
void our_write(char *b, uint16_t *size) {
    std::memcpy(g_buf.out + g_buf.out_len, b, *size);
    g_buf.out_len += *size;
}
unsigned int storm_read(char *b, unsigned int *size, void *) {
    size_t n = std::min<size_t>(*size, g_buf.len - g_buf.pos);
    std::memcpy(b, g_buf.in + g_buf.pos, n);
    g_buf.pos += n;
    return static_cast<unsigned int>(n);
}
void storm_write(char *b, unsigned int *size, void *) {
    std::memcpy(g_buf.out + g_buf.out_len, b, *size);
    g_buf.out_len += *size;
}

enum class Who { ours, storm };

size_t implode_one(Who who, const Bytes &in) {
    g_buf = {in.data(), in.size(), 0, g_out.data(), 0};
    if (who == Who::ours) {
        uint16_t type = CMP_ASCII, dsize = 1024;
        IMPLODE(our_read, our_write, g_work, &type, &dsize);
    } else {
        unsigned int type = 1, dsize = 1024;
        implode(storm_read, storm_write, g_work, nullptr, &type, &dsize);
    }
    return g_buf.out_len;
}

size_t explode_one(Who who, const Bytes &in) {
    g_buf = {in.data(), in.size(), 0, g_out.data(), 0};
    if (who == Who::ours)
        EXPLODE(our_read, our_write, g_work);
    else
        explode(storm_read, storm_write, g_work, nullptr);
    return g_buf.out_len;
}

Corpus packed(Who who, const Corpus &plain) {
    Corpus c;
    for (const Bytes &b : plain.items) {
        size_t n = implode_one(who, b);
        c.items.emplace_back(g_out.begin(), g_out.begin() + n);
        c.bytes += n;
    }
    return c;
}

const char *tag(Who who) {
    return who == Who::ours ? "ours" : "libstorm";
}

// Sizes of a corpus at type 1 / 1024, in bytes.
struct Sizes {
    size_t plain = 0, ours = 0, storm = 0, optimum = 0;
};

// Packs the corpus both ways, finds its optimum and checks ours against it.
Sizes measure(const Corpus &plain, Checks &ck) {
    Sizes s;
    s.plain = plain.bytes;
    for (const Bytes &b : plain.items) {
        Optimum o = optimum(b, CMP_ASCII, 1024);
        size_t ours = implode_one(Who::ours, b);
        ck.stream(b, CMP_ASCII, 1024, o, ours);
        s.ours += ours;
        s.storm += implode_one(Who::storm, b);
        s.optimum += o.bytes;
    }
    return s;
}

void register_all(const std::string &name, const Corpus &plain) {
    for (Who who : {Who::ours, Who::storm}) {
        auto packed_corpus = std::make_shared<Corpus>(packed(who, plain));
        benchmark::RegisterBenchmark(
            ("implode/" + name + "/" + tag(who)).c_str(), [who, &plain](benchmark::State &st) {
                size_t out = 0;
                for (auto _ : st)
                    for (const Bytes &b : plain.items) out += implode_one(who, b);
                st.SetBytesProcessed(int64_t(st.iterations() * plain.bytes));
                st.counters["packed_bytes"] = double(out) / double(st.iterations());
                st.counters["ratio"] = double(out) / double(st.iterations() * plain.bytes);
            });
        benchmark::RegisterBenchmark(
            ("explode/" + name + "/" + tag(who)).c_str(),
            [who, &plain, packed_corpus](benchmark::State &st) {
                size_t out = 0;
                for (auto _ : st)
                    for (const Bytes &b : packed_corpus->items) out += explode_one(who, b);
                if (out != st.iterations() * plain.bytes) st.SkipWithError("wrong output size");
                st.SetBytesProcessed(int64_t(st.iterations() * plain.bytes));
                // The implode rows' columns: one table.
                st.counters["packed_bytes"] = double(packed_corpus->bytes);
                st.counters["ratio"] = double(packed_corpus->bytes) / double(plain.bytes);
            });
    }
}

// Prints the usual table, then ours : optimum and ours : libstorm for each
// corpus.
class Summary : public benchmark::ConsoleReporter {
  public:
    explicit Summary(std::map<std::string, Sizes> sizes) : sizes_(std::move(sizes)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Iteration || median) {
                Seen &s = seen_[r.run_name.function_name];
                if (median || !s.median) s = {r.GetAdjustedCPUTime(), median};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        std::printf("\nsummary, ours : optimum and ours : libstorm (type 1, 1024)\n");
        for (const auto &[corpus, z] : sizes_) {
            // A named copy: not every compiler lets a lambda capture a binding.
            const std::string &name = corpus;
            auto time = [&](const std::string &what, const char *who) {
                auto it = seen_.find(what + "/" + name + "/" + who);
                return it == seen_.end() ? 0.0 : it->second.time;
            };
            double io = time("implode", "ours"), is = time("implode", "libstorm");
            double eo = time("explode", "ours"), es = time("explode", "libstorm");
            std::printf("%-9s size %zu, optimum %zu, libstorm %zu: ours/optimum %.4f, "
                        "ours/libstorm %.4f",
                        corpus.c_str(), z.ours, z.optimum, z.storm, double(z.ours) / z.optimum,
                        double(z.ours) / z.storm);
            if (io > 0 && is > 0) std::printf(", implode speed %.2fx", is / io);
            if (eo > 0 && es > 0) std::printf(", explode speed %.2fx", es / eo);
            std::printf("\n");
        }
        ConsoleReporter::Finalize();
    }

  private:
    struct Seen {
        double time = 0;
        bool median = false;
    };
    std::map<std::string, Sizes> sizes_;
    std::map<std::string, Seen> seen_;
};

// Takes --corpus DIR (or --corpus=DIR) out of argv; else KIT_BENCH_CORPUS.
std::string corpus_dir(int &argc, char **argv) {
    const char *env = std::getenv("KIT_BENCH_CORPUS");
    std::string dir = env && *env ? env : "/usr/share/common-licenses";
    int keep = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--corpus" && i + 1 < argc)
            dir = argv[++i];
        else if (a.rfind("--corpus=", 0) == 0)
            dir = a.substr(9);
        else
            argv[keep++] = argv[i];
    }
    argc = keep;
    argv[argc] = nullptr;
    return dir;
}

} // namespace

int main(int argc, char **argv) {
    const std::string dir = corpus_dir(argc, argv);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::fprintf(stderr, "kit_bench: %s is not a directory\n", dir.c_str());
        return 1;
    }
    static const Corpus texts = load_texts(dir);
    static const Corpus messages = cut_messages(texts);
    if (texts.bytes == 0) {
        std::fprintf(stderr, "kit_bench: no data in the files of %s\n", dir.c_str());
        return 1;
    }

    Checks ck;
    size_t brute = 0, small = check_small(ck, brute);
    Sizes sm = measure(messages, ck);
    Sizes st = measure(texts, ck);
    std::map<std::string, Sizes> sizes = {{"messages", sm}, {"texts", st}};
    std::printf("optimum checked: %zu small inputs (%zu against the brute force), %zu messages "
                "and %zu texts of %s: %s\n",
                small, brute, messages.items.size(), texts.items.size(), dir.c_str(),
                ck.failed ? "FAILED" : "all right");
    if (ck.failed) return 1;

    register_all("messages", messages);
    register_all("texts", texts);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary(sizes);
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return 0;
}
