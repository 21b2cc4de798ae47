// The compression kit against libstorm, in one run: compressed size, IMPLODE
// and EXPLODE throughput, at type 1 / 1024 (what the system writes), on
// message text. The summary at the end gives the ratios ours : libstorm.
//
// Corpora: "messages", the license texts under /usr/share/common-licenses cut
// into pieces of 200 to 4000 bytes, each compressed on its own as the board's
// entries are; "texts", the same files whole.
//
// Build in Release (no sanitizers) to measure, e.g.
//   cmake -S . -B build-kit-rel -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-kit-rel --target kit_bench && build-kit-rel/kit_bench
#include "compress.h"
#include "kit_harness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using kit_harness::Bytes;

namespace {

struct Corpus {
    std::vector<Bytes> items;
    size_t bytes = 0;
};

Corpus load_texts() {
    Corpus c;
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator("/usr/share/common-licenses"))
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

// Prints the usual table, then ours : libstorm for each measure.
class Summary : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Iteration || median) {
                Seen &s = seen_[r.run_name.function_name];
                if (median || !s.median)
                    s = {r.GetAdjustedRealTime(),
                         r.counters.count("packed_bytes") ? double(r.counters.at("packed_bytes"))
                                                          : 0.0,
                         median};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        std::printf("\nsummary, ours : libstorm (type 1, 1024)\n");
        for (const char *corpus : {"messages", "texts"}) {
            auto get = [&](const std::string &what, const char *who) {
                auto it = seen_.find(what + "/" + corpus + "/" + who);
                return it == seen_.end() ? Seen{} : it->second;
            };
            Seen io = get("implode", "ours"), is = get("implode", "libstorm");
            Seen eo = get("explode", "ours"), es = get("explode", "libstorm");
            if (io.time <= 0 || is.time <= 0 || eo.time <= 0 || es.time <= 0) continue;
            std::printf(
                "%-9s size %.4f (%.0f vs %.0f bytes)  implode speed %.2fx  explode speed %.2fx\n",
                corpus, io.packed / is.packed, io.packed, is.packed, is.time / io.time,
                es.time / eo.time);
        }
        ConsoleReporter::Finalize();
    }

  private:
    struct Seen {
        double time = 0, packed = 0;
        bool median = false;
    };
    std::map<std::string, Seen> seen_;
};

} // namespace

int main(int argc, char **argv) {
    static const Corpus texts = load_texts();
    static const Corpus messages = cut_messages(texts);
    if (texts.bytes == 0) {
        std::fprintf(stderr, "no texts under /usr/share/common-licenses\n");
        return 1;
    }
    register_all("messages", messages);
    register_all("texts", texts);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    return 0;
}
