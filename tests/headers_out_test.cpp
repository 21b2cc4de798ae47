// HEADERS.DAT as the export writes it beside <ID>.MSG: a section for each
// message, named by the offset of its header block, and the QWKE lines.
#include <gtest/gtest.h>

#include "reply_headers.h"
#include "run_context.h"
#include "test_util.h"
#include "umess.h"

#include <string>
#include <vector>

namespace {

using namespace tu;

// A message of <ID>.MSG: its header block says it is blocks long (header
// included); below 2 it is a block where no message is.
struct msg_blocks {
    int blocks;
    std::string count = ""; // the count field as written, when not blocks'
};

std::string blocks_of(const std::vector<msg_blocks> &msgs) {
    std::string out;
    for (const auto &m : msgs) {
        std::string header(128, ' ');
        std::string count = m.count.empty() ? std::to_string(m.blocks) : m.count;
        header.replace(116, count.size(), count);
        out += header + std::string(size_t(m.blocks > 1 ? m.blocks - 1 : 0) * 128, 'T');
    }
    return out;
}

reply_values values(const std::string &to, const std::string &from, const std::string &subject) {
    reply_values v{};
    snprintf(v.to, sizeof v.to, "%s", to.c_str());
    snprintf(v.from, sizeof v.from, "%s", from.c_str());
    snprintf(v.subject, sizeof v.subject, "%s", subject.c_str());
    return v;
}

// A message this run adds: its values, Message-ID and WhenWritten, and
// whether the export notes it (it does when a value is long or it has IDs).
struct new_msg {
    msg_blocks blocks;
    reply_values v;
    std::string msgid = "", when = "";
    bool noted = true;
};

// A reply's work directory: <ID>.MSG holding the opening block and the
// messages of an earlier reply (with its HEADERS.DAT, when not null), and
// this run's messages added after reply_headers_begin. What HEADERS.DAT
// holds after reply_headers_finish, or "-" when there is none.
std::string export_headers(const std::vector<msg_blocks> &earlier, const char *earlier_headers,
                           const std::vector<new_msg> &added, bool headers_no = false) {
    temp_dir work;
    std::string old = fs::current_path();
    fs::current_path(work.path);
    strcpy(host_id, "HUB");
    no_headers = headers_no;
    write_file(work / "HUB.MSG", std::string(128, 'P') + blocks_of(earlier));
    if (earlier_headers) write_file(work / "HEADERS.DAT", earlier_headers);
    FILE *reply = fopen("HUB.MSG", "r+b");
    EXPECT_NE(reply, nullptr);
    reply_headers_begin(reply);
    for (const auto &m : added) {
        int32_t n = int32_t(fs::file_size(work / "HUB.MSG") / 128) + 1; // its header's record
        std::ofstream(work / "HUB.MSG", std::ios::binary | std::ios::app) << blocks_of({m.blocks});
        if (m.noted) reply_headers_note(n, m.v, m.msgid, m.when);
    }
    reply_headers_finish(reply);
    fclose(reply);
    std::string out = fs::exists(work / "HEADERS.DAT") ? read_file(work / "HEADERS.DAT") : "-";
    fs::current_path(old);
    no_headers = 0;
    return out;
}

const std::string LONG_TO = "Somebody With A Long Name Indeed";    // 32
const std::string LONG_SUBJECT = "A subject longer than the field holds"; // 37
const reply_values SHORT = values("All", "Sysop", "Hello");
const reply_values LONG = values(LONG_TO, "Sysop", LONG_SUBJECT);

TEST(HeadersOut, ASectionForEachMessageByItsHeaderOffset) {
    const std::string LONG_SECTION = "Subject: " + LONG_SUBJECT + "\r\nTo: " + LONG_TO +
                                     "\r\nSender: Sysop\r\n";
    const struct {
        const char *name;
        std::vector<new_msg> added;
        std::string want;
    } cases[] = {
        {"no message noted: no file", {{{2}, SHORT, "", "", false}}, "-"},
        {"no message: no file", {}, "-"},
        {"one noted with short values: an empty section", {{{2}, SHORT}}, "[80]\r\n\r\n"},
        {"one not noted beside one noted: an empty section too",
         {{{2}, SHORT, "", "", false}, {{2}, LONG}},
         "[80]\r\n\r\n[180]\r\n" + LONG_SECTION + "\r\n"},
        {"one long value",
         {{{3}, LONG}},
         "[80]\r\n" + LONG_SECTION + "\r\n"},
        {"the IDs of a message go whatever its values",
         {{{2}, SHORT, "<1@here>", "2027-01-04T12:00:00Z"}},
         "[80]\r\nMessage-ID: <1@here>\r\nWhenWritten: 2027-01-04T12:00:00Z\r\n\r\n"},
        {"every message named once one needs it: offsets by block counts",
         {{{3}, SHORT}, {{2}, LONG}, {{5}, SHORT}},
         "[80]\r\n\r\n[200]\r\n" + LONG_SECTION + "\r\n[300]\r\n\r\n"},
        {"a block whose count is below 2 is no message",
         {{{1, "     1"}, SHORT}, {{2}, LONG}},
         "[100]\r\n" + LONG_SECTION + "\r\n"},
        {"a count that is no number is no message",
         {{{1, "junk"}, SHORT}, {{2}, LONG}},
         "[100]\r\n" + LONG_SECTION + "\r\n"},
        {"line ends inside a value become blanks, blanks at its end go",
         {{{2}, values("All", "Sysop", "A subject\r\nthat breaks its line   ")}},
         "[80]\r\nSubject: A subject  that breaks its line\r\nTo: All\r\nSender: Sysop\r\n\r\n"},
        {"after a long message, an offset past 0xfff",
         {{{32}, SHORT}, {{2}, LONG}},
         "[80]\r\n\r\n[1080]\r\n" + LONG_SECTION + "\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(export_headers({}, nullptr, c.added), c.want);
    }
}

// An earlier reply that this export adds to: its HEADERS.DAT's sections
// stay as they were, each of its messages keeps one, and the new messages
// get theirs (an empty one with HEADERS=NO, as the hub refuses a message
// without one).
TEST(HeadersOut, AnEarlierReplysSectionsStay) {
    // The earlier reply's messages are at 0x80 and 0xa80, this run's at 0xb80.
    const std::string EARLIER = "[80]\r\nSubject: Earlier long subject of the first\r\n\r\n"
                                "[100]\r\nTo: no message is here\r\n\r\n";
    const std::string KEPT = "[80]\r\nSubject: Earlier long subject of the first\r\n\r\n";
    const std::string NEW_LONG = "[b80]\r\nSubject: " + LONG_SUBJECT + "\r\nTo: " + LONG_TO +
                                 "\r\nSender: Sysop\r\n\r\n";
    const struct {
        const char *name;
        const char *earlier_headers;
        std::vector<new_msg> added;
        bool headers_no;
        std::string want;
    } cases[] = {
        {"kept and added to", EARLIER.c_str(), {{{2}, LONG}}, false,
         KEPT + "[a80]\r\n\r\n" + NEW_LONG},
        {"names in any case, the first of two, a last line without its end",
         "[ 80 ]\nFirst: yes\n[80]\nSecond: no\n[ A80 ]\nTo: x", {{{2}, SHORT}}, false,
         "[80]\r\nFirst: yes\n[a80]\r\nTo: x\r\n[b80]\r\n\r\n"},
        {"HEADERS=NO: empty sections for the new messages", EARLIER.c_str(),
         {{{2}, LONG, "<2@here>"}}, true, KEPT + "[a80]\r\n\r\n[b80]\r\n\r\n"},
        {"HEADERS=NO without an earlier file: none", nullptr, {{{2}, LONG}}, true, "-"},
        {"nothing added: the earlier file as it was", EARLIER.c_str(), {}, false, EARLIER},
        {"no earlier file: the earlier messages get empty sections", nullptr, {{{2}, LONG}},
         false, "[80]\r\n\r\n[a80]\r\n\r\n" + NEW_LONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(export_headers({{20}, {2}}, c.earlier_headers, c.added, c.headers_no), c.want);
    }
}

std::vector<std::string> qwke_lines;
void take_qwke_line(const char *line) {
    qwke_lines.emplace_back(line);
}

TEST(HeadersOut, QwkeLinesForTheLongValuesOnly) {
    const std::string F25(25, 'f'), F26(26, 'g');
    const struct {
        const char *name;
        reply_values v;
        std::vector<std::string> want;
    } cases[] = {
        {"none long: the blank line alone", SHORT, {""}},
        {"25 characters are no long value", values(F25, F25, F25), {""}},
        {"blanks at the end do not count", values(F25 + "   ", "x", "y"), {""}},
        {"each long one, in order",
         values(F26, F26, F26),
         {"To: " + F26, "From: " + F26, "Subject: " + F26, ""}},
        {"only the long one", values("All", "Sysop", LONG_SUBJECT), {"Subject: " + LONG_SUBJECT, ""}},
        {"line ends inside become blanks",
         values("A name\xE3with a QWK line end in", "x", "y"),
         {"To: A name with a QWK line end in", ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qwke_lines.clear();
        put_qwke_lines(c.v, take_qwke_line);
        EXPECT_EQ(qwke_lines, c.want);
        EXPECT_EQ(reply_values_long(c.v), c.want.size() > 1);
    }
}

} // namespace
